/*
 * Builds or refreshes the semantic index of one project for one embedding model, working in a
 * checkpoint directory beside the published index and renaming it into place once it is complete.
 * A build first fixes a plan of content signatures, then walks the sources in plan order: rows of
 * an unchanged source are copied from the published index, the rest are extracted and embedded by
 * a worker. Each append returns the manifest the next one starts from, so an interrupted build
 * resumes at its last commit. The plan is computed again before activation, and the database state
 * is written after the renames, which are undone if that write fails.
 */
#include "core/semantic_search/semantic_index_manager.h"

#include "config/config_manager.h"
#include "core/component_lock.h"
#include "core/log.h"
#include "core/ocr_install_manager.h"
#include "core/ocr_processor.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_services.h"
#include "core/semantic_state.h"
#include "core/windows_subprocess.h"
#include "database/db_manager.h"
#include "util/durable_file.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>

#include <atomic>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_index_manager_log(QStringLiteral("core.semantic_search.index_manager"));

// Upper bound on the chunk texts in one embedding request: 70 cleaned items go out as 32, 32 and
// 6. Titles are not split by it; append_embeddings sends the distinct titles of a call in a single
// request.
constexpr int EMBED_BATCH = 32;
// Prefetching stops once the collected sources hold this many items. The test comes after a whole
// source has been added, so the total can pass it: sources of 20 and 50 items are taken together
// as 70.
constexpr int PREFETCH_ITEMS = 32;
// Second stop for prefetching, for runs of sources with few or no items. Without it one call could
// extract the rest of the project before anything is appended.
constexpr int PREFETCH_SOURCES = 32;
// Longest error text stored in the project row, in UTF-16 code units as QString counts them.
constexpr qsizetype DETAILS_LIMIT = 2000;
// Rows of unchanged sources gathered into one append: copying costs little beside the syncs of an
// append, and a crash loses at most this many copied rows, which the next build copies again.
constexpr std::size_t COPY_BATCH_ROWS = 8192;
// Age past which a lock file without a usable record is taken for abandoned. The comparison is
// strict, so at exactly 60 seconds the file still stays.
constexpr qint64 STALE_UNREADABLE_LOCK_SECONDS = 60;
// Key of the project note beside the source keys in the manifest. Source keys are decimal ids, so
// this text cannot collide with one, and it does not parse as a number, which the row counting in
// build_project relies on.
const QString PROJECT_NOTE_KEY = QStringLiteral("project_note");
const QString NO_TEXT_DETAILS = QStringLiteral("No searchable text was found in this project.");

// Guards environment_override. build_environment copies the override under this lock and fills the
// gaps on its copy, so a build keeps the environment it started with when set_environment is
// called meanwhile.
std::mutex environment_mutex;
SemanticIndexBuildEnvironment environment_override;
std::atomic<ActivationHook> activation_hook{nullptr};

// The hook is loaded once into a local, so the pointer that was tested is the one that is called
// even if another thread replaces it in between.
void reach(ActivationPoint point)
{
    if (const ActivationHook hook = activation_hook.load())
        hook(point);
}

// Fills each gap of the installed override with the real implementation, so a caller may replace
// just one part. The OCR functions are the exception: when either of the two is missing both are
// replaced, and an override that sets only `extract` loses it.
SemanticIndexBuildEnvironment build_environment()
{
    SemanticIndexBuildEnvironment environment;
    {
        std::lock_guard lock(environment_mutex);
        environment = environment_override;
    }
    if (!environment.make_worker) {
        environment.make_worker = [](const QString& code, const CancelCallback& cancel) -> std::unique_ptr<SemanticWorker> {
            return std::make_unique<SemanticWorkerClient>(code, QString(), std::nullopt,
                                                          SemanticWorkerClient::DEFAULT_TIMEOUT_MS, cancel);
        };
    }
    if (!environment.model_ready) {
        environment.model_ready = [](const QString& code) {
            return SemanticInstallManager().probe(code).state == SemanticInstallState::READY;
        };
    }
    if (!environment.ocr.available || !environment.ocr.extract)
        environment.ocr = PageTextOcr::system();
    return environment;
}

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString error_text(const std::exception& failure)
{
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromUtf8(failure.what());
}

QString cut(const QString& value)
{
    return value.left(DETAILS_LIMIT);
}

// Turns a database value into JSON for a signature. The stored type shapes the hashed text: the
// integer 5 is written as 5 and the string as "5", so a column value that changes its type changes
// the signature too. A missing value becomes null and therefore hashes differently from an empty
// text.
Json variant_json(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::Bool:
        return value.toBool();
    default:
        return value.toString().toStdString();
    }
}

// Size in bytes and modification time in nanoseconds: 2 s and 5 ns give 2000000005. An empty path
// or a failed stat gives {0, 0} instead of an error, so a source without its file still has a
// steady signature, and the file turning up later changes it.
std::pair<qint64, qint64> file_size_and_mtime(const QString& path)
{
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {0, 0};
    return {qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000LL + qint64(status.st_mtim.tv_nsec)};
}

json::DumpOptions sorted(json::DumpOptions options)
{
    options.sort_keys = true;
    return options;
}

// One line with ", " and ": ", sorted keys, non-ASCII characters as they are.
json::DumpOptions readable_signature_options()
{
    // The signatures are hashes of the text these options produce. A change that alters that text
    // alters the signatures, and existing indexes then no longer match: their sources are embedded
    // again instead of copied.
    json::DumpOptions options = json::DumpOptions::standard();
    options.ensure_ascii = false;
    options.sort_keys = true;
    return options;
}

std::shared_ptr<LoggingConnection> db()
{
    return DatabaseManager::connect();
}

// A failure here is logged and not passed on, so it neither stops a build at its start nor fails
// one whose index is already published and recorded.
void invalidate(qint64 project_id)
{
    try {
        semantic_services()->invalidate_cached_results(QList<qint64>{project_id});
    } catch (const std::exception& failure) {
        semantic_index_manager_log.exception(LogLevel::Warning, QStringLiteral("Could not drop cached semantic results"), failure);
    }
}

// ---- Build lock ------------------------------------------------------------------------------------

class IndexBuildLock {
public:
    // Only stores the path. Nothing is locked until acquire, and destroying an object that never
    // acquired the lock leaves the file alone.
    explicit IndexBuildLock(QString path) : _path(std::move(path)) {}
    ~IndexBuildLock() { release(); }

    // The result of create_exclusive decides who builds, not the stale check before it: false
    // means another build holds the file, and this one is refused. A leftover of a dead owner has
    // to go first, because its mere presence would refuse each later build.
    void acquire()
    {
        QDir().mkpath(QFileInfo(_path).absolutePath());
        remove_stale();
        Json record = Json::object();
        const qint64 pid = QCoreApplication::applicationPid();
        record["pid"] = pid;
        record["created_epoch"] = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        // The start time lets a later build tell this process from another that was given the same
        // process id. When it cannot be read the field is left out, and the lock is then judged by
        // the process id alone.
        if (const auto started = component_lock::process_start_time(pid))
            record["process_start_time"] = *started;
        if (!component_lock::create_exclusive(_path, json::dump_bytes(record, json::DumpOptions::compact())))
            throw SemanticSearchError(QStringLiteral("This project/model semantic index is already being built."));
        // Set only once the create has succeeded, so that the destructor of a refused build does
        // not delete the lock file of the build that holds it.
        _owned = true;
    }

    void release()
    {
        if (_owned) {
            QFile::remove(_path);
            _owned = false;
        }
    }

private:
    // Deletes a lock whose owner is gone. If the record cannot be parsed or its pid is not an
    // integer, the age of the file decides; otherwise the process does. A record with pid 4242 and
    // start time 500 is stale when 4242 now runs with start time 900, because the number was given
    // out again. If either start time is unknown, a running pid keeps the lock.
    void remove_stale() const
    {
        const QFileInfo info(_path);
        if (!info.exists())
            return;
        std::optional<qint64> pid;
        std::optional<qint64> start_time;
        bool readable = false;
        try {
            const Json record = json::parse(fs::read_file(_path));
            if (record.is_object()) {
                // An object without a pid yields 0 here, which counts as readable and then as
                // stale further down, so such a lock is removed at once without waiting for its
                // age.
                const Json value = record.value("pid", Json(0));
                if (value.is_number_integer()) {
                    pid = value.get<qint64>();
                    readable = true;
                }
                const auto started = record.find("process_start_time");
                if (started != record.end() && started->is_number_integer())
                    start_time = started->get<qint64>();
            }
        } catch (const std::exception&) {
            readable = false;
        }
        if (!readable) {
            // A lock whose record is still being written stays.
            const qint64 age = info.lastModified().secsTo(QDateTime::currentDateTime());
            if (age > STALE_UNREADABLE_LOCK_SECONDS)
                QFile::remove(_path);
            return;
        }
        bool stale = *pid <= 0 || !is_process_running(*pid);
        // A reused process id: the owner died and another process now runs under its number.
        if (!stale && start_time) {
            const auto current = component_lock::process_start_time(*pid);
            stale = current && *current != *start_time;
        }
        if (stale)
            QFile::remove(_path);
    }

    QString _path;
    bool _owned = false;
};

// ---- Published index held for reuse -----------------------------------------------------------

struct PublishedIndex {
    // Set last by load_published, when rows, vectors and keys are all in place. While it is false
    // nothing is copied, and `copyable` in build_project refuses each key.
    bool loaded = false;
    Json manifest;
    std::vector<PublishedChunk> chunks;
    // For each key the row numbers of its chunks, ascending because they are filed in file order.
    // A row number indexes `chunks` and the vector file alike.
    std::map<QString, std::vector<std::size_t>> rows_by_key;
    // Keys with a row whose vector is damaged: embedded again, never copied.
    std::set<QString> damaged_keys;
    int dimensions = 0;
    // Owns the mapping that `vectors` points into, so it has to stay open for as long as rows are
    // read. close() therefore unmaps first and drops the file afterwards.
    std::unique_ptr<QFile> vector_file;
    // Start of the mapped vector file, or null when the index has no rows.
    const uchar* vectors = nullptr;

    // The stored half-precision bytes of `rows`, back to back.
    QByteArray half_rows(const std::vector<std::size_t>& rows) const
    {
        // Two bytes for each half-precision value. With 1024 dimensions a row takes 2048 bytes and
        // row 3 starts at byte 6144.
        const qsizetype row_bytes = qsizetype(dimensions) * 2;
        QByteArray out(qsizetype(rows.size()) * row_bytes, Qt::Uninitialized);
        char* at = out.data();
        for (const std::size_t row : rows) {
            std::memcpy(at, vectors + row * std::size_t(row_bytes), std::size_t(row_bytes));
            at += row_bytes;
        }
        return out;
    }

    // Leaves both members null, so a second call does nothing. A successful build needs this: it
    // closes the index before activation, and its cleanup closes it again on return.
    void close()
    {
        if (vector_file) {
            if (vectors && !vector_file->unmap(const_cast<uchar*>(vectors)))
                semantic_index_manager_log.debug(QStringLiteral("Could not close prior semantic index memory-map."));
            vector_file.reset();
        }
        vectors = nullptr;
    }
};

// Gives -1 for a file that cannot be opened, which equals no accepted row count, so the comparison
// in load_published fails where 0 would pass for an empty index. It reads the whole file and thus
// also sees lines beyond the manifest's chunk_count, which _load_index_chunks leaves unread.
qsizetype non_blank_lines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    qsizetype count = 0;
    while (!file.atEnd()) {
        if (!file.readLine().trimmed().isEmpty())
            ++count;
    }
    return count;
}

// A stored row that is no direction: a value that is not finite (all exponent bits set), or
// nothing but zeros (either sign).
bool is_damaged_vector(const uchar* row, int dimensions)
{
    bool nonzero = false;
    for (int d = 0; d < dimensions; ++d) {
        std::uint16_t bits;
        std::memcpy(&bits, row + std::size_t(d) * 2, 2);
        // The mask picks the five exponent bits of a binary16 value: infinity (0x7C00) and a NaN
        // such as 0x7E00 have them all set. The mask below drops the sign bit instead, so negative
        // zero (0x8000) still counts as zero.
        if ((bits & 0x7C00) == 0x7C00)
            return true;
        nonzero = nonzero || (bits & 0x7FFF) != 0;
    }
    return !nonzero;
}

// Loads the index at `target` as a source of rows to copy, or leaves `published` unloaded; a
// mismatch is no error, since the build can embed everything anew. The plan hash is not compared,
// because an outdated index still gives the rows of its unchanged sources. The manifest is held
// against the files: 10 rows of 1024 dimensions need a vector file of exactly 20480 bytes and 10
// non-blank chunk lines.
void load_published(PublishedIndex& published, const QString& target, qint64 project_id,
                    const SemanticModelSpec& spec)
{
    try {
        if (!QFileInfo(target).isDir())
            return;
        auto [manifest, chunks] = _load_index_chunks(target);
        // A field that is absent or not an integer reads as -1. For chunk_count the test for rows
        // below zero then refuses the index.
        const auto integer = [&manifest](const char* key) {
            const auto it = manifest.find(key);
            return it != manifest.end() && it->is_number_integer() ? it->get<qint64>() : qint64(-1);
        };
        const qint64 rows = integer("chunk_count");
        if (integer("project_id") != project_id
            || QString::fromStdString(manifest.value("model_code", std::string())) != to_string(spec.code)
            || QString::fromStdString(manifest.value("model_revision", std::string())) != spec.revision
            || integer("index_schema_version") != INDEX_SCHEMA_VERSION
            || manifest.value("index_contract", std::string()) != SEMANTIC_INDEX_CONTRACT
            || integer("passage_anchor_version") != PASSAGE_ANCHOR_VERSION
            || integer("dimensions") != spec.embedding_dimensions || rows < 0)
            return;
        const QString vector_path = QDir(target).filePath(QString::fromLatin1(VECTORS_FILE));
        if (QFileInfo(vector_path).size() != rows * spec.embedding_dimensions * 2)
            return;
        if (non_blank_lines(QDir(target).filePath(QString::fromLatin1(CHUNKS_FILE))) != rows
            || qint64(chunks.size()) != rows)
            return;
        auto file = std::make_unique<QFile>(vector_path);
        const uchar* mapped = nullptr;
        // A file without bytes cannot be mapped, so an index with no rows is accepted with its
        // vector file unopened and the pointer null. The loop over the rows below then never
        // touches that pointer.
        if (rows > 0) {
            if (!file->open(QIODevice::ReadOnly))
                return;
            mapped = file->map(0, file->size());
            if (!mapped)
                return;
        }
        // Members are filled only after the checks have passed, so the early returns above leave
        // the caller's object as it was. An exception from here on is handled by resetting the
        // whole object.
        published.manifest = std::move(manifest);
        published.chunks = std::move(chunks);
        published.dimensions = spec.embedding_dimensions;
        published.vector_file = std::move(file);
        published.vectors = mapped;
        for (std::size_t row = 0; row < published.chunks.size(); ++row) {
            const PublishedChunk& chunk = published.chunks[row];
            // A row counts as the note's only when its id is null or absent and its content type
            // says so. Other rows without an integer id go under "0", which keeps them from being
            // copied along with the note.
            const QString key = chunk.source_null && chunk.project_note
                                    ? PROJECT_NOTE_KEY
                                    : QString::number(chunk.project_source_id.value_or(0));
            published.rows_by_key[key].push_back(row);
            // One bad row condemns its whole key, because rows are copied by key. The source is
            // then embedded again in full instead of being patched row by row.
            if (is_damaged_vector(mapped + row * std::size_t(spec.embedding_dimensions) * 2, spec.embedding_dimensions))
                published.damaged_keys.insert(key);
        }
        published.loaded = true;
    } catch (const std::exception&) {
        published = PublishedIndex();
    }
}

// ---- Rows and vectors ---------------------------------------------------------------------------

struct SourceRows {
    // One record for each row. Embedded rows have their vectors at the same positions in
    // `vectors`; copied rows have theirs packed in `half_vectors`, and the other of the two stays
    // empty.
    std::vector<Json> rows;
    std::vector<std::vector<float>> vectors;
    // Rows copied from the published index keep their stored half-precision bytes instead.
    QByteArray half_vectors;
    // Ends up in the manifest's partial_sources, which makes the next build extract the source
    // again even when its signature has not changed.
    bool partial = false;
    std::shared_ptr<const PreparedRows> prepared;
    // Copied rows may leave their records null (their stored lines are written as they stand).
    bool copied = false;
};

// Keys that start with an underscore, such as `_embedding_title`, serve the embedding step and are
// not stored. The remaining keys keep their order, which decides the text of the chunk line.
Json without_internal_keys(const Json& item)
{
    Json out = Json::object();
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (!it.key().starts_with('_'))
            out[it.key()] = it.value();
    }
    return out;
}

// Checks the shape of the worker's answer before rows are read by position. The values must number
// rows times columns, so 3 rows of 1024 columns need 3072, and there must be one row for each
// text, or vectors would be attached to the wrong chunks. `mismatch` is the message for a wrong
// row count.
EmbeddingMatrix embed_passages(SemanticWorker& worker, const QStringList& texts, const char* mismatch)
{
    EmbeddingMatrix matrix = worker.embed_array(texts, false);
    if (matrix.rows < 0 || matrix.columns <= 0
        || qint64(matrix.values.size()) != matrix.rows * qint64(matrix.columns))
        throw SemanticSearchError(QStringLiteral("Worker returned invalid embeddings."));
    if (matrix.rows != texts.size())
        throw SemanticSearchError(QString::fromLatin1(mismatch));
    return matrix;
}

// Cleans, embeds and appends `items` to `out`; the title of each item is blended into its vector.
void append_embeddings(const std::vector<Json>& items, SemanticWorker& worker, SourceRows& out,
                       const CancelCallback& cancel)
{
    // Items that the cleaning rejects are dropped here, so `out` may gain fewer rows than there
    // are items, or none at all.
    std::vector<Json> cleaned;
    for (const Json& item : items) {
        if (auto kept = _clean_item_for_embedding(item))
            cleaned.push_back(std::move(*kept));
    }
    if (cleaned.empty())
        return;

    // A title is embedded once however many items share it: 40 chunks of one book cost a single
    // title text. The titles go out ahead of the chunk texts because their vectors are needed
    // while each batch is stored.
    QStringList titles;
    for (const Json& item : cleaned) {
        const QString title = json::string_or(item.value("_embedding_title", Json())).trimmed();
        if (!title.isEmpty() && !titles.contains(title))
            titles << title;
    }
    std::map<QString, std::vector<float>> title_vectors;
    if (!titles.isEmpty()) {
        SemanticIndexManager::_raise_if_cancelled(cancel);
        const EmbeddingMatrix matrix = embed_passages(worker, titles, "Semantic title batch length mismatch.");
        for (qsizetype i = 0; i < titles.size(); ++i)
            title_vectors[titles[i]] = std::vector<float>(matrix.row(i), matrix.row(i) + matrix.columns);
    }

    for (std::size_t first = 0; first < cleaned.size(); first += EMBED_BATCH) {
        // Tested ahead of each request, so a long source can be left between batches. The rows
        // embedded so far for this call are lost then, as nothing is appended before the call
        // returns.
        SemanticIndexManager::_raise_if_cancelled(cancel);
        const std::size_t last = std::min(cleaned.size(), first + EMBED_BATCH);
        QStringList texts;
        for (std::size_t i = first; i < last; ++i)
            texts << json::string_or(cleaned[i].value("chunk_text", Json()));
        const EmbeddingMatrix matrix = embed_passages(worker, texts, "Embedding batch length mismatch.");
        for (std::size_t i = first; i < last; ++i) {
            const float* row = matrix.row(qint64(i - first));
            std::vector<float> vector(row, row + matrix.columns);
            const QString title = json::string_or(cleaned[i].value("_embedding_title", Json())).trimmed();
            const auto title_vector = title_vectors.find(title);
            // A row with no title, or whose title vector has another length, keeps the vector as
            // the worker gave it, neither blended nor rescaled here.
            if (!title.isEmpty() && title_vector != title_vectors.end()
                && title_vector->second.size() == vector.size()) {
                // Blending shortens a vector unless both inputs point the same way, so the result
                // is scaled back to length 1. For unit vectors at right angles the squares add up
                // to 0.8464 + 0.0064 = 0.8528, a length of about 0.923. A length of almost zero is
                // not divided by, as that would produce huge or non-finite values.
                float squares = 0.0f;
                for (std::size_t d = 0; d < vector.size(); ++d) {
                    vector[d] = 0.92f * vector[d] + 0.08f * title_vector->second[d];
                    squares += vector[d] * vector[d];
                }
                const float length = std::sqrt(squares);
                if (length > 1e-12f) {
                    for (float& value : vector)
                        value /= length;
                }
            }
            // Record and vector are pushed as a pair, so both lists stay in step. Prefetching
            // depends on this when it splits one batch among several sources by position.
            out.rows.push_back(without_internal_keys(cleaned[i]));
            out.vectors.push_back(std::move(vector));
        }
    }
}

// ---- Database writes -------------------------------------------------------------------------------

// Rows of (project source id, model code, revision, signature, rows, state), one statement for all.
void upsert_source_rows(LoggingConnection& connection, const QList<QVariantList>& rows)
{
    if (rows.isEmpty())
        return;
    // The conflict key is the source together with the model, so the row of another model for the
    // same source stays as it is. Errors of an earlier attempt are cleared. Nothing is committed
    // here: the callers add their update of the project row and commit both together.
    connection.executemany(
        QStringLiteral("INSERT INTO semantic_source_state (project_source_id, model_code, model_revision, content_hash, "
                       "chunk_count, state, last_error_key, last_error_details, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, '', '', CURRENT_TIMESTAMP) "
                       "ON CONFLICT(project_source_id, model_code) DO UPDATE SET model_revision = excluded.model_revision, "
                       "content_hash = excluded.content_hash, chunk_count = excluded.chunk_count, state = excluded.state, "
                       "last_error_key = '', last_error_details = '', updated_at = excluded.updated_at"),
        rows);
}

// What is recorded about one appended source. It has to be filled before the rows are moved into
// the append, since the number of rows cannot be read from them afterwards.
struct SourceProgress {
    qint64 project_source_id = 0;
    QString signature;
    qint64 rows = 0;
    bool partial = false;
};

// Records the sources of one append; `indexed` is the position of the last of them.
void commit_progress(qint64 project_id, const QString& code, const QString& revision,
                     const std::vector<SourceProgress>& appended, qint64 indexed, qint64 total_rows)
{
    // Runs after the append has returned its manifest. A crash between the two leaves the database
    // behind the checkpoint, which does no lasting harm: the resumed build skips the sources
    // already done, and commit_state writes all of them again at the end.
    const auto connection = db();
    try {
        QList<QVariantList> rows;
        rows.reserve(qsizetype(appended.size()));
        for (const SourceProgress& source : appended) {
            rows.append({source.project_source_id, code, revision, source.signature, source.rows,
                         source.partial ? QStringLiteral("partial") : QStringLiteral("ready")});
        }
        upsert_source_rows(*connection, rows);
        // A model switch leaves the row of the old model alone.
        connection->execute(QStringLiteral("UPDATE semantic_project_state SET indexed_source_count = ?, chunk_count = ?, "
                                           "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND model_code = ?"),
                            {indexed, total_rows, project_id, code});
        connection->commit();
    } catch (...) {
        // Drops both statements, so that a later commit on this connection does not carry half of
        // this update.
        connection->rollback();
        throw;
    }
}

// The rows of an index by the project source they belong to (none for the project note's).
struct RowCounts {
    std::map<qint64, qint64> per_source;
    qint64 total = 0;

    void add(const Json& record)
    {
        ++total;
        const auto ps = record.find("project_source_id");
        if (ps != record.end() && ps->is_number_integer())
            ++per_source[ps->get<qint64>()];
    }
    void add(const std::vector<Json>& records)
    {
        for (const Json& record : records)
            add(record);
    }
    void add(const PublishedChunk& chunk)
    {
        ++total;
        if (chunk.project_source_id)
            ++per_source[*chunk.project_source_id];
    }
};

// Records a finished index in one transaction: a row for each source of the plan, then the project
// row. A source without rows is stored as partial, but only a source flagged in `partial` makes
// the project partial. With sources of 12 and 0 rows and no flag, the second source is partial and
// the project is ready.
void commit_state(qint64 project_id, const QString& code, const QString& revision,
                  const std::vector<ProjectSourceRow>& sources, const Json& source_hashes,
                  const RowCounts& counts, const std::set<qint64>& partial)
{
    const auto connection = db();
    try {
        bool any_partial = false;
        QList<QVariantList> source_rows;
        source_rows.reserve(qsizetype(sources.size()));
        for (const ProjectSourceRow& source : sources) {
            const auto counted = counts.per_source.find(source.project_source_id);
            const qint64 rows = counted == counts.per_source.end() ? 0 : counted->second;
            const bool flagged = partial.count(source.project_source_id) > 0;
            any_partial = any_partial || flagged;
            const QString key = QString::number(source.project_source_id);
            source_rows.append({source.project_source_id, code, revision,
                                json::string_or(source_hashes.value(key.toStdString(), Json())), rows,
                                flagged || rows == 0 ? QStringLiteral("partial") : QStringLiteral("ready")});
        }
        upsert_source_rows(*connection, source_rows);
        QString state, key, details;
        // An index without rows is a result, not a failure. A project without sources becomes
        // not_built and one whose sources gave no text becomes partial; both carry the key that
        // says no searchable text was found.
        if (counts.total == 0) {
            state = sources.empty() ? QStringLiteral("not_built") : QStringLiteral("partial");
            key = QStringLiteral("semantic_no_searchable_text");
            details = NO_TEXT_DETAILS;
        } else {
            state = any_partial ? QStringLiteral("partial") : QStringLiteral("ready");
        }
        // Matches on the project alone and sets model_code, unlike the update in commit_progress.
        // During a model switch this is the statement that moves the project row to the new model.
        connection->execute(
            QStringLiteral("UPDATE semantic_project_state SET state = ?, last_error_key = ?, last_error_details = ?, "
                           "model_code = ?, model_revision = ?, index_schema_version = ?, source_count = ?, "
                           "indexed_source_count = ?, chunk_count = ?, updated_at = CURRENT_TIMESTAMP WHERE project_id = ?"),
            {state, key, details, code, revision, INDEX_SCHEMA_VERSION, qint64(sources.size()), qint64(sources.size()),
             counts.total, project_id});
        connection->commit();
    } catch (...) {
        connection->rollback();
        throw;
    }
}

// Changes the state of the project row but not its model. build_project therefore leaves this out
// during a switch, when the row still describes the model in use.
void set_project_failure(qint64 project_id, const QString& state, const QString& key, const QString& details)
{
    const auto connection = db();
    connection->execute(QStringLiteral("UPDATE semantic_project_state SET state = ?, last_error_key = ?, "
                                       "last_error_details = ?, updated_at = CURRENT_TIMESTAMP WHERE project_id = ?"),
                        {state, key, cut(details), project_id});
    connection->commit();
}

// ---- Checkpoint and activation -------------------------------------------------------------------

void remove_directory(const QString& path)
{
    // A symbolic link is deleted itself and its target stays. The link test has to come first,
    // because exists() follows the link and would report a dangling one as absent.
    const QFileInfo info(path);
    if (info.isSymLink())
        QFile::remove(path);
    else if (info.exists())
        QDir(path).removeRecursively();
}

// The checkpoint to continue and the rows it already holds: a resumed checkpoint is checked line by
// line here, which is what lets the build finish it without reading its lines again.
Json prepare_checkpoint(const QString& directory, const CheckpointPlan& plan, const SemanticModelSpec& spec,
                        RowCounts& resumed)
{
    // A checkpoint is continued only when each compared field agrees with the plan. One edited
    // source is enough to discard it, because its signature is part of source_hashes and of the
    // plan hash. An unreadable manifest or a failed repair takes the same way out through the
    // handler below, and the build starts with an empty checkpoint.
    if (QFileInfo::exists(directory)) {
        try {
            const Json manifest = json::parse(fs::read_file(QDir(directory).filePath(QString::fromLatin1(MANIFEST_FILE))));
            Json keys = Json::array();
            for (const QString& key : plan.ordered_keys)
                keys.push_back(key.toStdString());
            const bool same = manifest.value("project_id", Json()) == Json(plan.project_id)
                              && manifest.value("model_code", Json()) == Json(to_string(spec.code).toStdString())
                              && manifest.value("model_revision", Json()) == Json(spec.revision.toStdString())
                              && manifest.value("index_schema_version", Json()) == Json(INDEX_SCHEMA_VERSION)
                              && manifest.value("index_contract", Json()) == Json(SEMANTIC_INDEX_CONTRACT)
                              && manifest.value("passage_anchor_version", Json()) == Json(PASSAGE_ANCHOR_VERSION)
                              && manifest.value("dimensions", Json()) == Json(spec.embedding_dimensions)
                              && manifest.value("build_plan_hash", Json()) == Json(plan.build_plan_hash.toStdString())
                              && manifest.value("ordered_keys", Json()) == keys
                              && manifest.value("source_hashes", Json()) == plan.source_hashes;
            if (!same)
                throw SemanticSearchError(QStringLiteral("Semantic checkpoint is stale."));
            // Counted into a local first: if the repair throws, `resumed` stays empty, which is
            // what fits the new checkpoint created below.
            RowCounts counted;
            counted.add(repair_checkpoint_tail(directory, manifest));
            resumed = std::move(counted);
            return manifest;
        } catch (const std::exception&) {
            semantic_index_manager_log.info(QStringLiteral("Discarding an incompatible semantic checkpoint: %1").arg(directory));
            remove_directory(directory);
        }
    }
    return create_checkpoint(directory, plan);
}

// Moves the published index to `.old` and then the checkpoint to `target`. Returns the path of the
// backup, or nothing if no index was published before. The caller has to keep the backup until the
// database state is committed, since rollback_activation restores from it.
std::optional<QString> activate(const QString& checkpoint, const QString& target)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString backup = target + QStringLiteral(".old");
    // An `.old` directory left by an earlier activation would stand in the way of the rename, so
    // it is cleared first.
    remove_directory(backup);
    bool had_published = false;
    if (QFileInfo::exists(target)) {
        if (!QDir().rename(target, backup))
            throw IoError(QStringLiteral("%1: could not move the published index aside").arg(target));
        had_published = true;
        reach(ActivationPoint::BETWEEN_RENAMES);
    }
    // If the checkpoint cannot be moved into place, the old index goes back before the error is
    // thrown, so a failed activation does not cost the project the index it had.
    if (!QDir().rename(checkpoint, target)) {
        if (QFileInfo::exists(backup) && !QFileInfo::exists(target))
            QDir().rename(backup, target);
        throw IoError(QStringLiteral("%1: could not publish the semantic index").arg(target));
    }
    return had_published ? std::optional<QString>(backup) : std::nullopt;
}

// Undoes an activation whose state could not be committed. The new index is first renamed to a
// random name, which frees `target` in one step where a recursive delete takes many, and is
// deleted after the backup is back in place. Without a backup `target` is left absent. The
// checkpoint became this index, so its rows are gone as well.
void rollback_activation(const QString& target, const std::optional<QString>& backup)
{
    const QString failed = target + QStringLiteral(".failed-")
                           + QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0')
                           + QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0');
    if (QFileInfo::exists(target))
        QDir().rename(target, failed);
    if (backup && QFileInfo::exists(*backup))
        QDir().rename(*backup, target);
    remove_directory(failed);
}

} // namespace

// ---- Lent operations -------------------------------------------------------------------------------

SemanticProjectSource ProjectSourceRow::extraction_source() const
{
    SemanticProjectSource source;
    source.project_source_id = project_source_id;
    source.source_id = source_id;
    source.title = title.toString();
    source.title_translation = title_translation.toString();
    source.file_path = file_path.toString();
    source.language = language.toString();
    source.ocr_required = ocr_required != 0;
    source.ocr_processed = ocr_processed != 0;
    source.unreadable = unreadable != 0;
    return source;
}

// An index at `x/idx` is built in `x/idx.building`. Sharing the parent directory lets activation
// publish it by a plain rename.
QString SemanticIndexManager::_checkpoint_path(const QString& target)
{
    const QFileInfo info(target);
    return info.dir().filePath(info.fileName() + QStringLiteral(".building"));
}

// The order by id is part of the contract: it becomes ordered_keys, the order of the appends and
// an input of the plan hash, and a checkpoint made under another order would be refused.
std::vector<ProjectSourceRow> SemanticIndexManager::_project_sources(qint64 project_id)
{
    std::vector<ProjectSourceRow> rows;
    for (const Row& row : db()->execute(QStringLiteral(
                                            "SELECT ps.id, ps.project_id, ps.source_id, ps.title_translation, s.file_path, "
                                            "s.file_hash, s.title, s.language, s.ocr_processed, s.ocr_required, "
                                            "s.unreadable, s.updated_at FROM project_sources ps "
                                            "JOIN sources s ON s.id = ps.source_id WHERE ps.project_id = ? ORDER BY ps.id"),
                                        {project_id})
                                 .fetchall()) {
        ProjectSourceRow source;
        // Columns are read by their position in the SELECT list above, so the two have to be
        // changed together.
        source.project_source_id = row.value(0).toLongLong();
        source.project_id = row.value(1).toLongLong();
        source.source_id = row.value(2).toLongLong();
        source.title_translation = row.value(3);
        source.file_path = row.value(4);
        source.file_hash = row.value(5);
        source.title = row.value(6);
        source.language = row.value(7);
        source.ocr_processed = row.value(8).toLongLong();
        source.ocr_required = row.value(9).toLongLong();
        source.unreadable = row.value(10).toLongLong();
        source.updated_at = row.value(11);
        rows.push_back(std::move(source));
    }
    return rows;
}

namespace {

// The [id, page, text, time] entries of a source's highlights or notes, as its signature lists them.
Json annotation_entry(const Row& row, int first)
{
    // `first` is the column where the four values begin: 0 for the query on a single source, 1 for
    // the project-wide query, whose column 0 holds the owner.
    return Json::array({variant_json(row.value(first)), variant_json(row.value(first + 1)),
                        variant_json(row.value(first + 2)), variant_json(row.value(first + 3))});
}

// Hashes what, when changed, makes a source be embedded again. Title, language, OCR flags,
// highlights and notes count as well as the file, so editing a note on a page renews all rows of
// its source. The modification time counts too: rewriting a file with the same content changes the
// signature.
QString signature_of(const ProjectSourceRow& source, Json highlights, Json notes)
{
    const auto [size, mtime] = file_size_and_mtime(source.file_path.toString());
    Json signature = Json::object();
    signature["file"] = Json::array({size, mtime});
    signature["file_hash"] = variant_json(source.file_hash);
    signature["title"] = variant_json(source.title);
    signature["title_translation"] = variant_json(source.title_translation);
    signature["language"] = variant_json(source.language);
    signature["ocr_processed"] = source.ocr_processed;
    signature["ocr_required"] = source.ocr_required;
    signature["unreadable"] = source.unreadable;
    signature["highlights"] = std::move(highlights);
    signature["notes"] = std::move(notes);
    return sha256_hex(json::dump_bytes(signature, readable_signature_options()));
}

} // namespace

// Single-source counterpart of source_signatures. Both must select the same four values in the
// same order and sort them by id, or the same source would get two different signatures.
QString SemanticIndexManager::_source_signature(const ProjectSourceRow& source)
{
    const auto connection = db();
    Json highlights = Json::array();
    for (const Row& row : connection
                              ->execute(QStringLiteral("SELECT id, page_number, highlighted_text, created_at FROM highlights "
                                                       "WHERE project_source_id = ? ORDER BY id"),
                                        {source.project_source_id})
                              .fetchall())
        highlights.push_back(annotation_entry(row, 0));
    Json notes = Json::array();
    for (const Row& row : connection
                              ->execute(QStringLiteral("SELECT id, page_number, note_text, updated_at FROM notes "
                                                       "WHERE project_source_id = ? ORDER BY id"),
                                        {source.project_source_id})
                              .fetchall())
        notes.push_back(annotation_entry(row, 0));
    return signature_of(source, std::move(highlights), std::move(notes));
}

// Only the row with the lowest id is used. A missing row gives an empty text, so a project without
// a note and one with an empty note have the same note hash.
QString SemanticIndexManager::_project_note(qint64 project_id)
{
    const auto row = db()->execute(QStringLiteral("SELECT content FROM project_notes WHERE project_id = ? "
                                                  "ORDER BY id LIMIT 1"),
                                   {project_id})
                         .fetchone();
    return row ? row->value(0).toString() : QString();
}

QString SemanticIndexManager::_project_note_hash(const QString& note)
{
    return sha256_hex(note.toUtf8());
}

// Ties the plan to the OCR installation while some source still waits for OCR, and gives nothing
// otherwise, so an OCR update leaves other projects up to date. A new version, another path or a
// changed executable alters the value and with it the plan hash, which ends the up-to-date
// shortcut and discards a checkpoint. Which sources are then extracted again still depends on
// their own signatures and partial flags. A failure while looking counts as unavailable.
std::optional<QString> SemanticIndexManager::_ocr_runtime_fingerprint(const std::vector<ProjectSourceRow>& sources)
{
    const bool needs_ocr = std::any_of(sources.begin(), sources.end(), [](const ProjectSourceRow& source) {
        return source.ocr_required != 0 && source.ocr_processed == 0;
    });
    if (!needs_ocr)
        return std::nullopt;
    try {
        if (!RememberedOcrProbe::system().available())
            return QStringLiteral("unavailable");
        const auto runtime = get_ocr_install_manager()->resolve_runtime();
        if (!runtime)
            return QStringLiteral("available-unresolved");
        const auto entry = [](const QString& path) {
            const QString resolved = QFileInfo(path).canonicalFilePath();
            if (resolved.isEmpty())
                return Json::array({text::casefold(path).toStdString(), 0, 0});
            const auto [size, mtime] = file_size_and_mtime(resolved);
            return Json::array({text::casefold(resolved).toStdString(), size, mtime});
        };
        const Json list = Json::array({runtime->version.toStdString(), runtime->source.toStdString(),
                                       entry(runtime->executable), entry(runtime->tessdata_dir)});
        return sha256_hex(json::dump_bytes(list, json::DumpOptions::compact(true)));
    } catch (const std::exception&) {
        return QStringLiteral("unavailable");
    }
}

// Identifies one exact state of the project's content. It is stored in the manifest and compared
// when a checkpoint is resumed, when an index is tested for being current and once more before
// activation. Object keys are sorted for hashing, so the insertion order in source_hashes does not
// matter, while the order of the ordered_keys array does.
QString SemanticIndexManager::_build_plan_hash(const QStringList& ordered_keys, const Json& source_hashes,
                                               const std::optional<QString>& ocr_runtime_fingerprint)
{
    Json keys = Json::array();
    for (const QString& key : ordered_keys)
        keys.push_back(key.toStdString());
    Json plan = Json::object();
    plan["ordered_keys"] = std::move(keys);
    plan["source_hashes"] = source_hashes;
    plan["ocr_runtime_fingerprint"] =
        ocr_runtime_fingerprint ? Json(ocr_runtime_fingerprint->toStdString()) : Json(nullptr);
    return sha256_hex(json::dump_bytes(plan, sorted(json::DumpOptions::compact(false))));
}

namespace {

Json keys_json(const QStringList& keys)
{
    Json out = Json::array();
    for (const QString& key : keys)
        out.push_back(key.toStdString());
    return out;
}

// Snapshot of the project's content at the start of a build. The build takes its signatures and
// its note text from here and notices edits made meanwhile by computing a second plan and
// comparing plan_hash.
struct BuildPlan {
    std::vector<ProjectSourceRow> sources;
    Json source_hashes = Json::object();
    QStringList ordered_keys;
    QString note;
    QString note_hash;
    QString plan_hash;
};

// _source_signature of each source, with the highlights and notes of the whole project read in one
// query each rather than two queries per source.
std::vector<QString> source_signatures(qint64 project_id, const std::vector<ProjectSourceRow>& sources)
{
    const auto connection = db();
    std::map<qint64, std::pair<Json, Json>> annotations;
    // Each source starts with two empty arrays, so one without highlights or notes hashes [] just
    // as _source_signature does. Left to be created on demand they would be null and give a
    // different signature.
    for (const ProjectSourceRow& source : sources)
        annotations.emplace(source.project_source_id, std::make_pair(Json::array(), Json::array()));
    // Column 0 of each row names the owner and the entry itself starts at column 1. Rows whose
    // owner is not in `sources` are skipped; this can happen when a source is added between the
    // two reads. Sorting by owner and then id gives each array the order of the single-source
    // queries.
    const auto gather = [&](const QString& sql, bool notes) {
        for (const Row& row : connection->execute(sql, {project_id}).fetchall()) {
            const auto it = annotations.find(row.value(0).toLongLong());
            if (it != annotations.end())
                (notes ? it->second.second : it->second.first).push_back(annotation_entry(row, 1));
        }
    };
    gather(QStringLiteral("SELECT h.project_source_id, h.id, h.page_number, h.highlighted_text, h.created_at "
                          "FROM highlights h JOIN project_sources ps ON ps.id = h.project_source_id "
                          "WHERE ps.project_id = ? ORDER BY h.project_source_id, h.id"),
           false);
    gather(QStringLiteral("SELECT n.project_source_id, n.id, n.page_number, n.note_text, n.updated_at "
                          "FROM notes n JOIN project_sources ps ON ps.id = n.project_source_id "
                          "WHERE ps.project_id = ? ORDER BY n.project_source_id, n.id"),
           true);
    std::vector<QString> signatures;
    signatures.reserve(sources.size());
    for (const ProjectSourceRow& source : sources) {
        auto& [highlights, notes] = annotations[source.project_source_id];
        signatures.push_back(signature_of(source, std::move(highlights), std::move(notes)));
    }
    return signatures;
}

// Reads the project as it is now. The note comes after all sources and gets its key even when it
// is empty, so a finished index has completed the note too and a note added later shows up as a
// changed hash.
BuildPlan compute_plan(qint64 project_id)
{
    BuildPlan plan;
    plan.sources = SemanticIndexManager::_project_sources(project_id);
    const std::vector<QString> signatures = source_signatures(project_id, plan.sources);
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const QString key = QString::number(plan.sources[i].project_source_id);
        plan.source_hashes[key.toStdString()] = signatures[i].toStdString();
        plan.ordered_keys << key;
    }
    plan.note = SemanticIndexManager::_project_note(project_id);
    plan.note_hash = SemanticIndexManager::_project_note_hash(plan.note);
    plan.source_hashes[PROJECT_NOTE_KEY.toStdString()] = plan.note_hash.toStdString();
    plan.ordered_keys << PROJECT_NOTE_KEY;
    plan.plan_hash = SemanticIndexManager::_build_plan_hash(
        plan.ordered_keys, plan.source_hashes, SemanticIndexManager::_ocr_runtime_fingerprint(plan.sources));
    return plan;
}

bool project_exists(qint64 project_id)
{
    return db()->execute(QStringLiteral("SELECT 1 FROM projects WHERE id = ?"), {project_id}).fetchone().has_value();
}

// The manifest of the index at `target` as it is on disk, unchecked; null when there is none or it
// cannot be read. Reading it costs little beside loading the index's rows.
Json peek_manifest(const QString& target)
{
    try {
        const Json manifest = json::parse(fs::read_file(QDir(target).filePath(QString::fromLatin1(MANIFEST_FILE))));
        return manifest.is_object() ? manifest : Json();
    } catch (const std::exception&) {
        return Json();
    }
}

// Whether an index with this manifest is the finished index of the plan, as far as its manifest
// tells; the up-to-date path checks the files as well.
bool manifest_matches_plan(const Json& manifest, const BuildPlan& plan)
{
    // An index with partial sources is not current even when its plan hash is equal, so each build
    // tries those sources again.
    return manifest.is_object() && manifest.value("build_complete", false)
           && manifest.value("partial_sources", Json::array()).empty()
           && manifest.value("build_plan_hash", Json()) == Json(plan.plan_hash.toStdString())
           && manifest.value("source_hashes", Json()) == plan.source_hashes
           && manifest.value("ordered_keys", Json()) == keys_json(plan.ordered_keys);
}

// Whether a build of the plan sends anything to its worker: a source that is neither done in
// the checkpoint nor copyable from the index with `manifest` (null: none to copy from), or a
// project note that changed and is not empty.
bool sends_to_worker(const BuildPlan& plan, const Json& manifest, const std::set<QString>& done)
{
    // Answers from the manifest alone what `copyable` in build_project decides with the loaded
    // rows, and must follow the same rules, or the worker would start too late or for nothing.
    // Damaged vectors are not known here; the caller adds them to the question itself.
    const Json hashes = manifest.is_object() ? manifest.value("source_hashes", Json::object()) : Json::object();
    std::set<qint64> partial;
    if (manifest.is_object()) {
        for (const Json& id : manifest.value("partial_sources", Json::array())) {
            if (id.is_number_integer())
                partial.insert(id.get<qint64>());
        }
    }
    for (const ProjectSourceRow& source : plan.sources) {
        const QString key = QString::number(source.project_source_id);
        if (done.count(key) > 0)
            continue;
        const auto it = hashes.is_object() ? hashes.find(key.toStdString()) : hashes.end();
        // The const lookup on the plan's hashes does not tolerate a missing key. It relies on
        // compute_plan having entered one for each source.
        if (partial.count(source.project_source_id) > 0 || it == hashes.end()
            || *it != plan.source_hashes[key.toStdString()])
            return true;
    }
    if (done.count(PROJECT_NOTE_KEY) > 0 || plan.note.trimmed().isEmpty())
        return false;
    const auto note = hashes.is_object() ? hashes.find(PROJECT_NOTE_KEY.toStdString()) : hashes.end();
    return note == hashes.end() || *note != Json(plan.note_hash.toStdString());
}

} // namespace

// A missing project has to be told apart from an empty one, since compute_plan would give it a
// hash without complaint. Each call reads the sources, annotations and file times anew.
std::optional<QString> SemanticIndexManager::_current_build_plan_hash(qint64 project_id)
{
    if (!project_exists(project_id))
        return std::nullopt;
    return compute_plan(project_id).plan_hash;
}

// True only when the device is known to be on battery and the setting has not been switched off. A
// setting that is absent or not a boolean counts as on. Settings that cannot be loaded and an
// unknown power state both let the indexing go on.
bool SemanticIndexManager::_indexing_paused_on_battery()
{
    try {
        const SettingsRecord settings = load_settings();
        const auto it = settings.find("semantic_pause_on_battery");
        if (it != settings.end() && it->is_boolean() && !it->get<bool>())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    const auto status = power_status::ac_line_status();
    return status && *status == power_status::AC_OFFLINE;
}

// Both reasons to stop throw the same type, so build_project records either as cancelled. The
// checkpoint is not removed, and the next build continues from it if the plan still fits.
void SemanticIndexManager::_raise_if_cancelled(const CancelCallback& cancel)
{
    if (cancel_requested(cancel))
        throw SemanticSearchCancelled(QStringLiteral("Semantic indexing was cancelled."));
    if (_indexing_paused_on_battery())
        throw SemanticSearchCancelled(
            QStringLiteral("Semantic indexing was paused because the device switched to battery power."));
}

void SemanticIndexManager::set_activation_hook(ActivationHook hook)
{
    activation_hook.store(hook);
}

void SemanticIndexManager::set_environment(SemanticIndexBuildEnvironment environment)
{
    std::lock_guard lock(environment_mutex);
    environment_override = std::move(environment);
}

// ---- The build -------------------------------------------------------------------------------------

Json SemanticIndexManager::build_project(qint64 project_id, const QString& code_text, SemanticWorker* worker,
                                         const ProgressCallback& progress, const CancelCallback& cancel)
{
    // Cached results are dropped at both ends of a build, here and after activation, because a
    // search made while it runs can cache results of the old index.
    invalidate(project_id);
    const auto code = semantic_model_code_from_string(code_text.trimmed());
    if (!code)
        throw SemanticSearchError(QStringLiteral("The selected semantic model is not installed."));
    const SemanticModelSpec& spec = model_spec(*code);
    const QString code_name = to_string(*code);
    const SemanticIndexBuildEnvironment environment = build_environment();

    // Taken before model_ready is asked and held until the function returns, so the answer of the
    // probe and the use of the model fall under one lock.
    SemanticComponentLock lifecycle = semantic_component_lifecycle_lock(std::nullopt, *code);
    lifecycle.acquire();

    const QVariantMap state = SemanticStateService::get_project_state(project_id);
    const QString current_code = state.value(QStringLiteral("model_code")).toString();
    // True when the project is enabled with another model. Its row then goes on describing that
    // model: start, progress and failure leave it alone, and commit_state changes it at the end. A
    // failed switch thus leaves the project on the model it had.
    const bool switching = state.value(QStringLiteral("enabled")).toLongLong() != 0 && !current_code.isEmpty()
                           && current_code != code_name;

    // Thrown outside the try block below, so the project row is not marked as cancelled for a
    // build that never began.
    if (_indexing_paused_on_battery())
        throw SemanticSearchCancelled(QStringLiteral("Semantic indexing is paused while the device is using battery power."));
    if (!environment.model_ready(code_name)) {
        if (!switching)
            SemanticStateService::enable_project(project_id, code_name);
        throw SemanticSearchError(QStringLiteral("The selected semantic model is not installed."));
    }
    if (!project_exists(project_id))
        throw SemanticSearchError(QStringLiteral("Project does not exist."));

    // Taken before the project row says "indexing": a build refused here leaves the row as it was.
    const QString target = SemanticStateService::index_path(project_id, code_name);
    IndexBuildLock build_lock(target + QStringLiteral(".build.lock"));
    build_lock.acquire();

    const std::vector<ProjectSourceRow> initial_sources = _project_sources(project_id);
    if (!switching) {
        SemanticStateService::enable_project(project_id, code_name);
        const auto connection = db();
        connection->execute(QStringLiteral("UPDATE semantic_project_state SET state = 'indexing', source_count = ?, "
                                           "last_error_key = '', last_error_details = '', updated_at = CURRENT_TIMESTAMP "
                                           "WHERE project_id = ?"),
                            {qint64(initial_sources.size()), project_id});
        connection->commit();
    }

    PublishedIndex published;
    std::unique_ptr<SemanticWorker> own_worker;
    // Runs on each way out, by return or by exception. It is declared after the two objects it
    // refers to and is therefore destroyed before them. An exception from close() is swallowed,
    // because one leaving a destructor would end the process. Only the worker made here is closed;
    // one passed in stays with the caller.
    struct Cleanup {
        PublishedIndex& published;
        std::unique_ptr<SemanticWorker>& worker;
        ~Cleanup()
        {
            published.close();
            if (worker) {
                try {
                    worker->close();
                } catch (const std::exception&) {
                }
            }
        }
    } cleanup{published, own_worker};

    const CancellationCheck check = [&cancel] { _raise_if_cancelled(cancel); };
    // The callback handed to the worker answers where `check` throws, and covers both reasons to
    // stop, the caller's request and the switch to battery.
    const auto make_own_worker = [&] {
        own_worker = environment.make_worker(code_name, [&cancel] {
            return cancel_requested(cancel) || _indexing_paused_on_battery();
        });
    };
    try {
        const BuildPlan plan = compute_plan(project_id);
        const auto& sources = plan.sources;

        // When the manifest alone shows that the index is not current, a worker the build makes
        // itself starts before the published rows are loaded, so that loading its model overlaps
        // that and everything else ahead of the first request. A build that only copies starts none.
        const Json peeked = peek_manifest(target);
        bool worker_prepared = false;
        if (!worker && !manifest_matches_plan(peeked, plan)) {
            make_own_worker();
            // Asked with no finished keys, because the checkpoint has not been opened yet. A
            // resumed build may therefore prepare the worker although its remaining sources need
            // only copying.
            if (sends_to_worker(plan, peeked, {})) {
                own_worker->prepare();
                worker_prepared = true;
            }
        }

        load_published(published, target, project_id, spec);
        // The shortcut for a current index needs undamaged vectors as well as a matching manifest,
        // and the files have to pass the contract check. If that check throws, the build goes on
        // and replaces the index.
        if (published.loaded && published.damaged_keys.empty() && manifest_matches_plan(published.manifest, plan)) {
            bool valid = true;
            try {
                _validate_index_contract(target, published.manifest, project_id, code_name, spec.revision);
            } catch (const SemanticSearchError&) {
                valid = false;
            }
            if (valid) {
                check();
                RowCounts published_counts;
                for (const PublishedChunk& chunk : published.chunks)
                    published_counts.add(chunk);
                // The state is written even though the index is unchanged. This brings the project
                // row up to date when an earlier run stopped after publishing the index but before
                // recording it. The partial set is empty because manifest_matches_plan refuses an
                // index with partial sources.
                commit_state(project_id, code_name, spec.revision, sources, plan.source_hashes, published_counts, {});
                const qint64 rows = qint64(published.chunks.size());
                report_progress(progress, QStringLiteral("ready"), int(rows), int(rows), spec.display_name);
                return published.manifest;
            }
        }

        // Reached without a worker when the manifest looked current but the rows or files behind
        // it did not hold up.
        if (!worker && !own_worker)
            make_own_worker();
        SemanticWorker* active = worker ? worker : own_worker.get();

        CheckpointPlan checkpoint_plan;
        checkpoint_plan.project_id = project_id;
        checkpoint_plan.model_code = code_name;
        checkpoint_plan.source_hashes = plan.source_hashes;
        checkpoint_plan.ordered_keys = plan.ordered_keys;
        checkpoint_plan.build_plan_hash = plan.plan_hash;
        const QString checkpoint = _checkpoint_path(target);
        RowCounts counts;
        // From here on this variable is the commit point held in memory. Each append takes it and
        // replaces it with the manifest it returns, so an append must be given the latest one.
        Json manifest = prepare_checkpoint(checkpoint, checkpoint_plan, spec, counts);

        std::set<QString> completed;
        for (const Json& key : manifest.value("completed_keys", Json::array()))
            completed.insert(json::string_or(key));
        // The flags of sources finished before the interruption are taken over, because the loop
        // below skips those sources and commit_state would otherwise record them as ready.
        std::set<qint64> partial;
        for (const Json& id : manifest.value("partial_sources", Json::array())) {
            if (id.is_number_integer())
                partial.insert(id.get<qint64>());
        }
        std::set<qint64> old_partial;
        if (published.loaded) {
            for (const Json& id : published.manifest.value("partial_sources", Json::array())) {
                if (id.is_number_integer())
                    old_partial.insert(id.get<qint64>());
            }
        }

        // A source is copied when the published index holds it under the same signature, complete
        // and with sound vectors. An equal signature is not enough for a source marked partial: it
        // is extracted again in the hope of more text. The note is decided separately further
        // down.
        const auto copyable = [&](const QString& key, qint64 project_source_id) {
            if (!published.loaded || old_partial.count(project_source_id) > 0 || published.damaged_keys.count(key) > 0)
                return false;
            const Json hashes = published.manifest.value("source_hashes", Json::object());
            const auto it = hashes.find(key.toStdString());
            return it != hashes.end() && *it == plan.source_hashes[key.toStdString()];
        };
        // A damaged index leaves more to send than its manifest told: the worker starts here if it
        // has not yet and anything will be sent to it.
        if (own_worker && !worker_prepared
            && (sends_to_worker(plan, published.loaded ? published.manifest : Json(), completed)
                || !published.damaged_keys.empty())) {
            own_worker->prepare();
            worker_prepared = true;
        }

        const auto take_published_rows = [&](const QString& key) {
            SourceRows rows;
            const auto it = published.rows_by_key.find(key);
            // A key without rows is a normal case: a source that gave no text is copied as an
            // empty result, and its key is still completed by the append.
            if (it == published.rows_by_key.end())
                return rows;
            // Each key is copied at most once and the up-to-date path is behind us, so the
            // published rows can be given away rather than copied.
            CopiedRows copied = copy_published_rows(published.chunks, it->second);
            rows.rows = std::move(copied.records);
            rows.prepared = std::move(copied.prepared);
            rows.half_vectors = published.half_rows(it->second);
            rows.copied = true;
            return rows;
        };
        // While the worker loads its model, the rows to be copied are taken out of the published
        // index and made ready for their appends as far as that does not depend on where they
        // land; at most a batch of them, so that what is held ready stays small.
        std::map<QString, SourceRows> ready_copies;
        if (worker_prepared && published.loaded) {
            std::size_t ready_rows = 0;
            for (const ProjectSourceRow& source : sources) {
                const QString key = QString::number(source.project_source_id);
                const auto it = published.rows_by_key.find(key);
                if (completed.count(key) > 0 || !copyable(key, source.project_source_id)
                    || it == published.rows_by_key.end())
                    continue;
                // With 8000 rows ready, a source of 300 would pass 8192, so preparation ends
                // there. That source and the later ones are copied when their turn comes. A first
                // source of 9000 rows is likewise not prepared ahead.
                if (ready_rows + it->second.size() > COPY_BATCH_ROWS)
                    break;
                ready_rows += it->second.size();
                ready_copies.emplace(key, take_published_rows(key));
            }
        }
        // Rows made ready earlier have already been given away by the published index, so they
        // must be looked for here first; a second take from there would find emptied chunks.
        const auto copy_rows = [&](const QString& key) {
            if (const auto ready = ready_copies.find(key); ready != ready_copies.end()) {
                SourceRows rows = std::move(ready->second);
                ready_copies.erase(ready);
                return rows;
            }
            return take_published_rows(key);
        };
        const auto extract_and_embed = [&](const ProjectSourceRow& source) {
            const ExtractedSource extracted =
                _extract_source_content(source.extraction_source(), *active, check, environment.ocr);
            SourceRows rows;
            rows.partial = extracted.partial;
            append_embeddings(extracted.items, *active, rows, cancel);
            return rows;
        };

        // BGE-M3 gives a text the same vector whatever else is in its batch, so small sources are
        // embedded together; the quantised E5 graph does not, so its sources go one by one.
        std::map<qint64, SourceRows> prefetched;
        // Extracts a run of sources starting at `from` and embeds all their items in one call.
        // Finished sources are skipped, and the run ends at a copyable source or at one of the two
        // limits. Sources of 10, 15 and 12 items make a run of 37, which is embedded as 32 and 5
        // if cleaning keeps them all. The results wait in `prefetched` until the main loop reaches
        // each source.
        const auto prefetch = [&](std::size_t from) {
            std::vector<std::pair<qint64, ExtractedSource>> collected;
            std::size_t items = 0;
            for (std::size_t j = from; j < sources.size(); ++j) {
                check();
                const ProjectSourceRow& source = sources[j];
                const QString key = QString::number(source.project_source_id);
                if (completed.count(key) > 0)
                    continue;
                if (copyable(key, source.project_source_id))
                    break;
                collected.emplace_back(source.project_source_id,
                                       _extract_source_content(source.extraction_source(), *active, check,
                                                               environment.ocr));
                items += collected.back().second.items.size();
                if (items >= std::size_t(PREFETCH_ITEMS) || collected.size() >= std::size_t(PREFETCH_SOURCES))
                    break;
            }
            std::vector<Json> all;
            for (const auto& [id, extracted] : collected) {
                all.insert(all.end(), extracted.items.begin(), extracted.items.end());
            }
            SourceRows batch;
            append_embeddings(all, *active, batch, cancel);
            // Creates an entry for each collected source, including those without any rows. The
            // main loop takes the entry as proof that the source was extracted; without one it
            // would extract the source again.
            for (const auto& [id, extracted] : collected)
                prefetched[id].partial = extracted.partial;
            // Rows lost their internal keys; their project source id tells the owner.
            for (std::size_t r = 0; r < batch.rows.size(); ++r) {
                const qint64 owner = batch.rows[r].value("project_source_id", Json(0)).get<qint64>();
                prefetched[owner].rows.push_back(std::move(batch.rows[r]));
                prefetched[owner].vectors.push_back(std::move(batch.vectors[r]));
            }
        };

        // Consecutive unchanged sources are appended and recorded together: one append and one
        // progress commit for the lot instead of one per source. Anything that extracts, embeds or
        // stops the build first appends what is gathered, so the checkpoint still holds every
        // source reported done before it.
        std::vector<CheckpointKeyRows> gathered;
        std::vector<SourceProgress> gathered_progress;
        std::size_t gathered_rows = 0;
        // Position of the last gathered source, counted from 1. It becomes the project's
        // indexed_source_count.
        int gathered_through = 0;
        // The append has to come before the progress commit: the commit takes its row total from
        // the new manifest and must not report sources that the checkpoint does not hold yet. A
        // part made of the note alone has no progress row and leaves the database untouched.
        const auto append_gathered = [&] {
            if (gathered.empty())
                return;
            manifest = append_checkpoint_keys(checkpoint, manifest, gathered);
            if (!gathered_progress.empty()) {
                commit_progress(project_id, code_name, spec.revision, gathered_progress, gathered_through,
                                manifest.value("chunk_count", Json(0)).get<qint64>());
            }
            gathered.clear();
            gathered_progress.clear();
            gathered_rows = 0;
        };
        const auto gather = [&](const QString& key, SourceRows rows, std::optional<SourceProgress> progress_row,
                                int position) {
            // Copied rows were filed under the project source id they carry (the note's carry none),
            // so their key counts them where their records may be left out.
            if (rows.copied) {
                counts.total += qint64(rows.rows.size());
                // The note's key is not a number, so its copied rows count towards the total only,
                // as its embedded rows do.
                if (const auto id = text::parse_int(key); id && !rows.rows.empty())
                    counts.per_source[*id] += qint64(rows.rows.size());
            } else {
                counts.add(rows.rows);
            }
            CheckpointKeyRows part;
            part.key = key;
            part.records = std::move(rows.rows);
            part.vectors = std::move(rows.vectors);
            part.half_vectors = std::move(rows.half_vectors);
            part.partial = rows.partial;
            part.prepared = std::move(rows.prepared);
            gathered_rows += part.records.size();
            gathered.push_back(std::move(part));
            if (progress_row) {
                gathered_progress.push_back(std::move(*progress_row));
                gathered_through = position;
            }
        };
        // A cancellation keeps the copies gathered so far; a failure to append them then must not
        // hide the cancellation (they are copied again next time).
        const auto check_keeping_gathered = [&] {
            try {
                check();
            } catch (const SemanticSearchCancelled&) {
                try {
                    append_gathered();
                } catch (const std::exception& failure) {
                    semantic_index_manager_log.exception(LogLevel::Warning, QStringLiteral("Could not append the copied semantic rows"),
                                     failure);
                }
                throw;
            }
        };

        const int total = int(sources.size());
        for (int i = 1; i <= total; ++i) {
            const ProjectSourceRow& source = sources[std::size_t(i - 1)];
            const QString key = QString::number(source.project_source_id);
            const QString title = source.title.toString();
            check_keeping_gathered();
            report_progress(progress, QStringLiteral("extracting"), i - 1, total, title);
            if (completed.count(key) == 0) {
                SourceRows rows;
                bool copied = false;
                // For this model a source that is neither fetched nor copyable starts a prefetch
                // at its own position. It is the first one collected there, so the branch below
                // finds it in `prefetched`, and the last branch serves the other models.
                if (spec.code == SemanticModelCode::BGEM3_FP32 && prefetched.count(source.project_source_id) == 0
                    && !copyable(key, source.project_source_id)) {
                    append_gathered();
                    prefetch(std::size_t(i - 1));
                }
                if (const auto it = prefetched.find(source.project_source_id); it != prefetched.end()) {
                    rows = std::move(it->second);
                    prefetched.erase(it);
                } else if (copyable(key, source.project_source_id)) {
                    rows = copy_rows(key);
                    copied = true;
                } else {
                    append_gathered();
                    rows = extract_and_embed(source);
                }
                completed.insert(key);
                if (rows.partial)
                    partial.insert(source.project_source_id);
                SourceProgress progress_row{source.project_source_id,
                                            json::string_or(plan.source_hashes[key.toStdString()]),
                                            qint64(rows.rows.size()), rows.partial};
                gather(key, std::move(rows), std::move(progress_row), i);
                // Embedded rows are committed at once because they cost the most to make again.
                // Copied rows wait until enough have gathered: sources of 5000 and 4000 copied
                // rows go out together as 9000, since the size is tested after a source has been
                // added.
                if (!copied || gathered_rows >= COPY_BATCH_ROWS)
                    append_gathered();
            }
            report_progress(progress, QStringLiteral("extracting"), i, total, title);
        }

        if (completed.count(PROJECT_NOTE_KEY) == 0) {
            SourceRows rows;
            // The note is copied on an equal hash and sound vectors, and embedded only when it
            // changed and is not blank. A note that was emptied yields no rows, but its key is
            // still appended, because finishing the checkpoint expects each key of the plan in
            // order.
            const Json old_hashes = published.loaded ? published.manifest.value("source_hashes", Json::object())
                                                     : Json::object();
            const auto old_note = old_hashes.find(PROJECT_NOTE_KEY.toStdString());
            if (old_note != old_hashes.end() && *old_note == Json(plan.note_hash.toStdString())
                && published.damaged_keys.count(PROJECT_NOTE_KEY) == 0) {
                rows = copy_rows(PROJECT_NOTE_KEY);
            } else if (!plan.note.trimmed().isEmpty()) {
                append_gathered();
                const QString name = db()->execute(QStringLiteral("SELECT name FROM projects WHERE id = ?"), {project_id})
                                         .fetchone()
                                         .value_or(Row())
                                         .values()
                                         .value(0)
                                         .toString();
                std::vector<Json> items;
                for (const QString& chunk : active->chunk(plan.note)) {
                    if (chunk.trimmed().isEmpty())
                        continue;
                    Json item = Json::object();
                    // The null ids together with the content type are what load_published goes by
                    // to file these rows under the note's key when a later build copies them.
                    item["source_id"] = nullptr;
                    item["project_source_id"] = nullptr;
                    item["source_title"] = (name.trimmed().isEmpty() ? QStringLiteral("Project Notes") : name).toStdString();
                    item["page_number"] = nullptr;
                    item["content_type"] = "project_note";
                    item["chunk_text"] = chunk.toStdString();
                    items.push_back(std::move(item));
                }
                append_embeddings(items, *active, rows, cancel);
            }
            // Passed without a progress row, as the note is not a source and must not move
            // indexed_source_count. Its rows still enter the totals.
            gather(PROJECT_NOTE_KEY, std::move(rows), std::nullopt, 0);
        }
        append_gathered();

        check();
        // Content edited during the run would leave the new index describing an older state. The
        // test comes before activation, so the published index stays as it is. The checkpoint
        // stays as well, but the next build discards it unless the content is back to what it was.
        if (compute_plan(project_id).plan_hash != plan.plan_hash)
            throw SemanticIndexChanged(QStringLiteral("Project content changed while semantic indexing was running. "
                                                      "Start the index update again to include the latest content."));

        report_progress(progress, QStringLiteral("writing"), 0, int(manifest.value("chunk_count", Json(0)).get<qint64>()),
                        spec.display_name);
        Json finalized;
        // `counts` holds the rows found on resuming plus those added since: 500 resumed and 120
        // added have to meet a chunk_count of 620. When they agree, the numbers commit_state will
        // store fit the checkpoint, and the lines need not be read back.
        if (counts.total == manifest.value("chunk_count", Json(0)).get<qint64>()) {
            finalized = finalize_written_checkpoint(checkpoint, manifest, plan.ordered_keys);
        } else {
            // The rows counted on the way disagree with the checkpoint: count what it holds.
            FinalizedCheckpoint read_back = finalize_checkpoint(checkpoint, manifest, plan.ordered_keys);
            counts = RowCounts();
            counts.add(read_back.records);
            finalized = std::move(read_back.manifest);
        }
        // The mapping into the old vector file is released before its directory is renamed and
        // later deleted, which some platforms refuse for a file in use. No published rows may be
        // read after this.
        published.close();

        const std::optional<QString> backup = activate(checkpoint, target);
        try {
            // Files come first and the database second, because renames can be undone after a
            // failed commit. Either both describe the new index or rollback_activation brings the
            // old one back under the old state.
            reach(ActivationPoint::BEFORE_STATE_COMMIT);
            commit_state(project_id, code_name, spec.revision, sources, plan.source_hashes, counts, partial);
        } catch (...) {
            rollback_activation(target, backup);
            throw;
        }
        // The old index is given up only now that the state is committed; until then it is what a
        // rollback would restore.
        if (backup)
            remove_directory(*backup);
        invalidate(project_id);
        const int rows = int(counts.total);
        report_progress(progress, QStringLiteral("ready"), rows, rows, spec.display_name);
        return finalized;
    } catch (const SemanticIndexChanged&) {
        // This handler must stand before the general one, which would record the change as a
        // failure. Stale carries no error text, since the build itself went well and only has to
        // be run again.
        if (!switching)
            set_project_failure(project_id, QStringLiteral("stale"), {}, {});
        throw;
    } catch (const SemanticWorkerCancelled& cancelled) {
        // Cancellation seen by the worker has its own type. It is rethrown as
        // SemanticSearchCancelled, so callers meet one type whichever side noticed it.
        if (!switching)
            set_project_failure(project_id, QStringLiteral("cancelled"), {}, {});
        throw SemanticSearchCancelled(cancelled.message());
    } catch (const SemanticSearchCancelled&) {
        if (!switching)
            set_project_failure(project_id, QStringLiteral("cancelled"), {}, {});
        throw;
    } catch (const std::exception& failure) {
        const QString details = cut(error_text(failure));
        semantic_index_manager_log.exception(LogLevel::Error, QStringLiteral("Semantic project indexing failed: project=%1").arg(project_id),
                         failure);
        if (!switching) {
            try {
                // The failure may have left statements pending on the connection. They are dropped
                // first, or the commit inside set_project_failure would store them too. If
                // recording fails in turn, that is only logged, and the throw below still passes
                // on the original exception.
                db()->rollback();
                set_project_failure(project_id, QStringLiteral("failed"), QStringLiteral("semantic_index_failed"), details);
            } catch (const std::exception& recording) {
                semantic_index_manager_log.exception(LogLevel::Warning, QStringLiteral("Could not record the indexing failure"), recording);
            }
        }
        throw;
    }
}

// Signatures of the whole project by source id, computed on the same path as in compute_plan, so
// they can be compared with the source_hashes of a manifest. A project without sources gives an
// empty map.
std::map<qint64, QString> SemanticIndexManager::_source_signatures(qint64 project_id)
{
    const std::vector<ProjectSourceRow> sources = _project_sources(project_id);
    const std::vector<QString> signatures = source_signatures(project_id, sources);
    std::map<qint64, QString> by_source;
    for (std::size_t i = 0; i < sources.size(); ++i)
        by_source[sources[i].project_source_id] = signatures[i];
    return by_source;
}

} // namespace velmoran::semantic_search
