/*
 * Writes, repairs, checks and reads one index directory: half-precision vectors, JSON chunk lines,
 * a full-text table, the vector mean and a manifest. A build runs create_checkpoint, then
 * append_checkpoint_keys with the manifest the previous call returned, then a finalize function.
 * Row r ties the files together: vector r, line r with row_id r, full-text rowid r + 1. Rows reach
 * the disk before the manifest counts them, so after a crash whatever lies beyond chunk_count is a
 * tail to cut. _load_index_chunks and copy_published_rows bring rows of an existing index into a
 * form that can be appended without encoding their JSON again.
 */
#include "core/semantic_search/semantic_index_files.h"

#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "util/durable_file.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>
#include <QtEndian>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmoran::semantic_search {

namespace {

// Rows read at a time for the mean, which bounds its memory: with 1024 dimensions a block is 8192
// × 2048 bytes, or 16 MiB, however large the index is.
constexpr qint64 MEAN_BLOCK_ROWS = 8192;

// _validate_index_contract raises the first text for every mismatch it finds; the line readers
// raise the second for unreadable content and the third when there are fewer lines than the
// manifest counts.
const QString INCOMPATIBLE = QStringLiteral("The semantic index is incompatible or damaged. Update the project index.");
const QString FILES_DAMAGED = QStringLiteral("The semantic index is missing or damaged.");
const QString INCONSISTENT = QStringLiteral("The semantic index is inconsistent.");

// Null means the system clock. It is atomic because the clock may be replaced on one thread while
// another formats a time.
std::atomic<IndexClock> index_clock{nullptr};

qint64 now_microseconds()
{
    // The pointer is loaded once, so a set_index_clock between the test and the call cannot leave
    // a null pointer to be called.
    if (const IndexClock clock = index_clock.load())
        return clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QString now_text()
{
    return format_index_time(now_microseconds());
}

QString file_in(const QString& directory, const char* name)
{
    return QDir(directory).filePath(QString::fromLatin1(name));
}

// 32 hexadecimal digits without braces or dashes, which makes the temporary file names differ
// between two writers of the same directory.
QString random_hex()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Gives nothing for a manifest that is not an object, for an absent key and for a value that
// json::to_integer does not take, so callers can compare the result directly with an expected
// number.
std::optional<qint64> integer_field(const Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return json::to_integer(*it);
}

// For fields a checkpoint cannot be continued without; the message names the missing key.
qint64 required_integer(const Json& manifest, const char* key)
{
    const auto value = integer_field(manifest, key);
    if (!value)
        throw SemanticSearchError(QStringLiteral("Semantic checkpoint manifest lacks %1.").arg(QString::fromLatin1(key)));
    return *value;
}

// Appends and syncs: the manifest may only name bytes that are already on disk.
void append_synced(const QString& path, const QByteArray& data)
{
    // Append mode writes at the file's present end, not at the row chunk_count names. A leftover
    // tail therefore has to be cut before the next append, or the new rows would land at the wrong
    // positions.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw IoError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    // QFile buffers in the process, and fsync reaches only what the system has already received,
    // so the flush has to come first.
    if (file.write(data) != data.size() || !file.flush())
        throw IoError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    if (::fsync(file.handle()) != 0)
        throw IoError(QStringLiteral("%1: could not sync the file").arg(path));
}

QByteArray chunk_line(const Json& record)
{
    // Top-level keys starting with an underscore are internal to the running program and stay out
    // of the file; nested objects are written as they are.
    Json visible = Json::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (!it.key().starts_with('_'))
            visible[it.key()] = it.value();
    }
    QByteArray line = json::dump_bytes(visible, json::DumpOptions::compact(false));
    // The line feed ends the record. Repair and chunk_lines_exactly treat a line without it as
    // unfinished.
    line.append('\n');
    return line;
}

// Appending to a QByteArray grows it only by what is appended, which makes a long run of appends
// quadratic; the chunk lines of a large append are gathered with doubling capacity instead.
void append_growing(QByteArray& to, const QByteArray& bytes)
{
    const qsizetype needed = to.size() + bytes.size();
    // With capacity 100 and 90 bytes held, adding 20 needs 110 and reserves 200; adding another
    // 300 needs 410, more than twice the capacity, and reserves just that.
    if (to.capacity() < needed)
        to.reserve(std::max(needed, 2 * to.capacity()));
    to.append(bytes);
}

// A record without internal keys and without a row id of its own (every copied or embedded row)
// is written as it stands with the row id added last, which is the line chunk_line writes for it
// with "row_id" set, without copying the record. This is that line up to the row id; empty for
// any other record.
QByteArray chunk_line_head(const Json& record)
{
    // A record that already has a row id cannot take this path, as the id would then appear twice
    // in the line.
    bool plain = record.is_object() && !record.contains("row_id");
    for (auto it = record.begin(); plain && it != record.end(); ++it)
        plain = !it.key().starts_with('_');
    if (!plain)
        return {};
    QByteArray line = json::dump_bytes(record, json::DumpOptions::compact(false));
    // The closing brace makes room for the row id: {"a":1} becomes {"a":1,"row_id": and an empty
    // object becomes {"row_id": without a comma.
    line.chop(1);
    if (!record.empty())
        line.append(',');
    line.append("\"row_id\":");
    return line;
}

// The chunk line of `record` as row `row_id`; `head` is chunk_line_head of the record when known.
void append_numbered_chunk_line(QByteArray& lines, const Json& record, qint64 row_id, QByteArray head = {})
{
    // An empty head means either that none was passed or that the record is not plain. It is
    // computed here to tell the two apart, and the second case falls through to the copying path.
    if (head.isEmpty())
        head = chunk_line_head(record);
    if (head.isEmpty()) {
        Json numbered = record;
        numbered["row_id"] = row_id;
        append_growing(lines, chunk_line(numbered));
        return;
    }
    append_growing(lines, head);
    // Completes the head with the number and the closing brace, so a head ending in "row_id": gets
    // 12} and a line feed for row 12.
    append_growing(lines, QByteArray::number(row_id).append("}\n"));
}

QString record_text(const Json& record, const char* key)
{
    // An absent key gives an empty text, so records without a translated title need no special
    // case when titles are joined.
    const auto it = record.find(key);
    return it == record.end() ? QString() : json::string_or(*it);
}

std::unique_ptr<PlainConnection> open_lexical(const QString& path, PlainConnection::Mode mode)
{
    return PlainConnection::open(path, mode, LEXICAL_BUSY_TIMEOUT_MS);
}

qint64 file_size(const QString& path)
{
    // QFileInfo reports size 0 for a missing file, which would pass for the vector file of an
    // index with no rows; hence the explicit test and the exception.
    const QFileInfo info(path);
    if (!info.isFile())
        throw IoError(QStringLiteral("%1: not a file").arg(path));
    return info.size();
}

int manifest_dimensions(const Json& manifest)
{
    const qint64 dimensions = required_integer(manifest, "dimensions");
    // The upper bound of 1,048,576 keeps the later products with the dimension small: a row takes
    // at most 2 MiB and the result fits an int.
    if (dimensions <= 0 || dimensions > 1 << 20)
        throw SemanticSearchError(QStringLiteral("Semantic checkpoint manifest has invalid dimensions."));
    return static_cast<int>(dimensions);
}

// half_to_float of every half-precision value: the mean converts every stored value once.
const std::vector<float>& half_floats()
{
    // Built on first use and shared afterwards; the language makes the initialisation of a local
    // static safe between threads. The table holds 65,536 floats, 256 KiB.
    static const std::vector<float> table = [] {
        std::vector<float> values(std::size_t(1) << 16);
        for (std::size_t bits = 0; bits < values.size(); ++bits)
            values[bits] = half_to_float(static_cast<std::uint16_t>(bits));
        return values;
    }();
    return table;
}

// Averages each dimension over the first `count` rows and ignores bytes beyond them. `count` must
// be positive because it is the divisor; complete_checkpoint skips the call for an index without
// rows.
void write_vector_mean(const QString& directory, qint64 count, int dimensions)
{
    QFile file(file_in(directory, VECTORS_FILE));
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("%1: %2").arg(file.fileName(), file.errorString()));
    // Sums are kept in double precision, since a float sum over very many rows would start to lose
    // the small addends.
    std::vector<double> sums(static_cast<std::size_t>(dimensions), 0.0);
    const qint64 row_bytes = static_cast<qint64>(dimensions) * 2;
    for (qint64 start = 0; start < count; start += MEAN_BLOCK_ROWS) {
        const qint64 rows = std::min(MEAN_BLOCK_ROWS, count - start);
        const QByteArray block = file.read(rows * row_bytes);
        // A short read means the file ends before the rows the manifest counts, so no mean can be
        // formed from it.
        if (block.size() != rows * row_bytes)
            throw SemanticSearchError(QStringLiteral("Semantic checkpoint vectors are truncated."));
        const auto* halves = reinterpret_cast<const uchar*>(block.constData());
        const std::vector<float>& floats = half_floats();
        for (qint64 row = 0; row < rows; ++row) {
            for (int d = 0; d < dimensions; ++d) {
                // Reads the two bytes in the file's little-endian order whatever the host's order
                // is. The index is row times dimensions plus column, doubled for the bytes.
                const std::uint16_t bits = qFromLittleEndian<std::uint16_t>(halves + (row * dimensions + d) * 2);
                sums[static_cast<std::size_t>(d)] += static_cast<double>(floats[bits]);
            }
        }
    }
    // The mean is stored in single precision, four bytes per dimension, and
    // _validate_index_contract checks the file for exactly that size.
    QByteArray bytes(static_cast<qsizetype>(dimensions) * 4, Qt::Uninitialized);
    for (int d = 0; d < dimensions; ++d) {
        const float mean = static_cast<float>(sums[static_cast<std::size_t>(d)] / static_cast<double>(count));
        qToLittleEndian(std::bit_cast<std::uint32_t>(mean), bytes.data() + d * 4);
    }
    const QString temporary = QDir(directory).filePath(QStringLiteral(".vector-mean-%1.tmp").arg(random_hex()));
    fs::write_file_atomic(file_in(directory, VECTOR_MEAN_FILE), bytes, temporary);
}

} // namespace

// Converts to half precision, rounding to the nearest value and ties to the even one. The sign is
// taken off first, so the three ranges below compare plain magnitudes as integers.
std::uint16_t float_to_half(float value)
{
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = bits & 0x80000000u;
    bits ^= sign;
    std::uint16_t result;
    constexpr std::uint32_t F32_INFINITY = 255u << 23;
    // The bit pattern of 65536. Finite values from there on become infinity; those from 65520 up
    // to it reach infinity through the rounding carry in the last branch.
    constexpr std::uint32_t F16_OVERFLOW = (127u + 16u) << 23;
    if (bits >= F16_OVERFLOW) {
        // Bit patterns above infinity are NaNs. They all collapse into one quiet NaN, apart from
        // the sign added at the end.
        result = bits > F32_INFINITY ? 0x7e00 : 0x7c00;
    } else if (bits < (113u << 23)) {
        // Subnormal or zero: adding 0.5 lets the hardware round the lost bits to nearest even.
        const float shifted = std::bit_cast<float>(bits) + 0.5f;
        // A float at 0.5 has steps of 2^-24, which is also the step of subnormal halves. The
        // difference of the two bit patterns is thus the half's mantissa: an input of 2^-24 gives
        // 1.
        result = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(shifted) - std::bit_cast<std::uint32_t>(0.5f));
    } else {
        // The lowest mantissa bit that survives the shift decides ties: an odd one is rounded up
        // and an even one stays.
        const std::uint32_t mantissa_odd = (bits >> 13) & 1u;
        // Rebases the exponent from 127 to 15 by wrapping unsigned addition. Adding 0xfff carries
        // when the 13 dropped bits exceed 0x1000, and a tie at 0x1000 carries only with the odd
        // bit added next. For 1.0, 0x3f800000 ends as 0x3c00.
        bits += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xfffu;
        bits += mantissa_odd;
        result = static_cast<std::uint16_t>(bits >> 13);
    }
    // Moves the sign from bit 31 to bit 15, so negative zero survives as 0x8000.
    return static_cast<std::uint16_t>(result | (sign >> 16));
}

// Exact for every finite half, as single precision has room for each of them. float_to_half
// therefore gives back the same bits for anything but NaN payloads.
float half_to_float(std::uint16_t value)
{
    const std::uint32_t sign = static_cast<std::uint32_t>(value & 0x8000u) << 16;
    const std::uint32_t exponent = (value >> 10) & 0x1fu;
    const std::uint32_t mantissa = value & 0x3ffu;
    if (exponent == 0) {
        // Zero and subnormals have no implicit leading bit, so the value is the mantissa times
        // 2^-24. Negating the magnitude keeps the sign of zero.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -magnitude : magnitude;
    }
    // Exponent 31 stands for infinity when the mantissa is 0 and for NaN otherwise; the mantissa
    // bits are carried over.
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    // 112 is the difference of the exponent biases, 127 and 15. For 0x3c00 the exponent 15 becomes
    // 127 and the result is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

QString format_index_time(qint64 epoch_microseconds)
{
    // Rounds down for negative times too, so the fraction is never negative: -1 microsecond
    // becomes second -1 with fraction 999999, printed as 1969-12-31T23:59:59.999999+00:00.
    const qint64 seconds = epoch_microseconds >= 0 ? epoch_microseconds / 1000000
                                                   : -((-epoch_microseconds + 999999) / 1000000);
    const qint64 fraction = epoch_microseconds - seconds * 1000000;
    QString result = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Whole seconds carry no fraction at all; any other fraction is padded to six digits, so 50
    // microseconds print as .000050.
    if (fraction)
        result += QStringLiteral(".%1").arg(fraction, 6, 10, QLatin1Char('0'));
    return result + QStringLiteral("+00:00");
}

// Replaces the source of all times written into manifests; a null pointer brings the system clock
// back.
void set_index_clock(IndexClock clock)
{
    index_clock.store(clock);
}

// Replaces the manifest as a whole. For appended rows this is the commit: until the new
// chunk_count is in place, readers and repair ignore what was written beyond the old one.
void write_manifest_atomic(const QString& directory, const Json& manifest)
{
    QByteArray bytes = json::dump_bytes(manifest, json::DumpOptions::pretty(2, false));
    bytes.append('\n');
    const QString temporary = QDir(directory).filePath(QStringLiteral(".manifest-%1.tmp").arg(random_hex()));
    fs::write_file_atomic(file_in(directory, MANIFEST_FILE), bytes, temporary);
}

namespace {

// The columns receive tokens already cut by _lexical_tokens and joined with spaces. The statement
// fails if the table exists, so a rebuild has to remove the old file first.
void create_lexical_table(const QString& directory)
{
    const auto lexical = open_lexical(file_in(directory, LEXICAL_FILE), PlainConnection::Mode::ReadWriteCreate);
    lexical->execute(QStringLiteral("CREATE VIRTUAL TABLE passages USING fts5(tokens, title_tokens, tokenize='unicode61')"));
    lexical->commit();
    lexical->close();
}

} // namespace

// Starts an empty checkpoint in a new directory. mkdir fails for a directory that already exists,
// so an earlier checkpoint is not overwritten, and the model is looked up before anything is
// created.
Json create_checkpoint(const QString& directory, const CheckpointPlan& plan)
{
    const SemanticModelSpec& spec = model_spec(plan.model_code);
    if (!QDir().mkpath(QFileInfo(directory).absolutePath()) || !QDir().mkdir(directory))
        throw IoError(QStringLiteral("%1: could not create the checkpoint directory").arg(directory));

    for (const char* name : {VECTORS_FILE, CHUNKS_FILE}) {
        QFile file(file_in(directory, name));
        // NewOnly refuses an existing file. Both files exist from the start, even if the build
        // ends without a single row.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw IoError(QStringLiteral("%1: %2").arg(file.fileName(), file.errorString()));
    }
    create_lexical_table(directory);

    Json ordered_keys = Json::array();
    for (const QString& key : plan.ordered_keys)
        ordered_keys.push_back(json::to_utf8(key));
    Json manifest = Json::object();
    // The versions, model and dimensions stored here are what _validate_index_contract later
    // compares with the running program's own constants and model specification.
    manifest["index_schema_version"] = INDEX_SCHEMA_VERSION;
    manifest["index_contract"] = SEMANTIC_INDEX_CONTRACT;
    manifest["passage_anchor_version"] = PASSAGE_ANCHOR_VERSION;
    manifest["project_id"] = plan.project_id;
    manifest["model_code"] = json::to_utf8(to_string(spec.code));
    manifest["model_revision"] = json::to_utf8(spec.revision);
    manifest["dimensions"] = spec.embedding_dimensions;
    manifest["chunk_count"] = 0;
    manifest["source_hashes"] = plan.source_hashes;
    manifest["ordered_keys"] = ordered_keys;
    manifest["completed_keys"] = Json::array();
    manifest["partial_sources"] = Json::array();
    manifest["build_plan_hash"] = json::to_utf8(plan.build_plan_hash);
    // While this is false, validation accepts files longer than chunk_count accounts for, because
    // an append may be in progress.
    manifest["build_complete"] = false;
    manifest["created_utc"] = json::to_utf8(now_text());
    // Written last, so a crash earlier in this function leaves a directory without a manifest
    // rather than one that describes missing files.
    write_manifest_atomic(directory, manifest);
    return manifest;
}

namespace {
// Called after the vectors are synced and before the chunk lines are written, the moment at which
// the two files disagree about the number of rows. Null by default.
std::atomic<CheckpointAppendHook> checkpoint_append_hook{nullptr};
} // namespace

void set_checkpoint_append_hook(CheckpointAppendHook hook)
{
    checkpoint_append_hook.store(hook);
}

// Appends a single key through append_checkpoint_keys, which brings the same skipping of completed
// keys and the same order of writes. Records and vectors are copied into the temporary part.
Json append_checkpoint_key(const QString& directory, const Json& manifest, const QString& key,
                           const std::vector<Json>& records, const std::vector<std::vector<float>>& vectors,
                           bool partial)
{
    if (records.size() != vectors.size())
        throw SemanticSearchError(QStringLiteral("Chunk/vector count mismatch."));
    std::vector<CheckpointKeyRows> keys(1);
    keys.front().key = key;
    keys.front().records = records;
    keys.front().vectors = vectors;
    keys.front().partial = partial;
    return append_checkpoint_keys(directory, manifest, keys);
}

namespace {

// What float_to_half(half_to_float(bits)) gives: the identity except for NaN payloads, which the
// conversion from single precision makes the one quiet NaN. Copied rows thus keep the bytes a
// round trip through single precision would write.
std::uint16_t canonical_half(std::uint16_t bits)
{
    // An exponent of all ones with a non-zero mantissa is a NaN: 0x7c01 becomes 0x7e00 and 0xfc01
    // becomes 0xfe00, while the infinity 0x7c00 passes unchanged.
    if ((bits & 0x7c00u) == 0x7c00u && (bits & 0x03ffu) != 0)
        return static_cast<std::uint16_t>((bits & 0x8000u) | 0x7e00u);
    return bits;
}

} // namespace

// Does the costly part of an append ahead of it, namely encoding the records and cutting their
// texts into tokens. It touches no file. Entry r of each list belongs to record r, and row ids are
// left open because they depend on the manifest at the time of the append.
PreparedRows prepare_rows(const std::vector<Json>& records)
{
    PreparedRows prepared;
    prepared.line_heads.reserve(records.size());
    prepared.tokens.reserve(qsizetype(records.size()));
    prepared.title_tokens.reserve(qsizetype(records.size()));
    // Chunks of one source repeat its title, so the title's tokens are computed once per distinct
    // text.
    QHash<QString, QString> title_tokens;
    for (const Json& record : records) {
        prepared.line_heads.push_back(chunk_line_head(record));
        // The original and the translated title share one column, so a query term can match in
        // either; the space keeps their neighbouring words apart.
        const QString title = record_text(record, "source_title") + QLatin1Char(' ')
            + record_text(record, "source_title_translation");
        auto cached = title_tokens.find(title);
        if (cached == title_tokens.end())
            cached = title_tokens.insert(title, _lexical_tokens(title).join(QLatin1Char(' ')));
        prepared.tokens << _lexical_tokens(record_text(record, "chunk_text")).join(QLatin1Char(' '));
        prepared.title_tokens << cached.value();
    }
    return prepared;
}

namespace {

// Prepared rows count only if all three lists have one entry per record. Otherwise they are
// ignored and the append computes everything from the records, as it does when nothing was
// prepared.
const PreparedRows* usable_prepared(const CheckpointKeyRows& part)
{
    return part.prepared && part.prepared->line_heads.size() == part.records.size()
                   && qsizetype(part.records.size()) == part.prepared->tokens.size()
                   && qsizetype(part.records.size()) == part.prepared->title_tokens.size()
               ? part.prepared.get()
               : nullptr;
}

// Tells whether a null record can still be written: its line then comes entirely from the head and
// the new row id.
bool has_prepared_head(const CheckpointKeyRows& part, std::size_t row)
{
    const PreparedRows* prepared = usable_prepared(part);
    return prepared && !prepared->line_heads[row].isEmpty();
}

} // namespace

// Appends the rows of several keys as one commit: check all, sync vectors, sync chunk lines,
// commit the full-text rows, then replace the manifest. An exception before that last step leaves
// the old manifest in force. The caller must pass the returned manifest to the next call, as start
// row and completed keys are taken from it.
Json append_checkpoint_keys(const QString& directory, const Json& manifest, const std::vector<CheckpointKeyRows>& keys)
{
    const int dimensions = manifest_dimensions(manifest);
    const qsizetype row_bytes = static_cast<qsizetype>(dimensions) * 2;
    const Json completed = manifest.value("completed_keys", Json::array());
    // Holds the keys completed earlier and also takes those of this call, which catches a key that
    // occurs twice in `keys`.
    std::set<std::string> done;
    for (const Json& key : completed) {
        if (key.is_string())
            done.insert(key.get<std::string>());
    }

    // Everything is checked and converted before the first byte is written.
    std::vector<const CheckpointKeyRows*> appended;
    // Runs parallel to `appended`, whose pointers lead into `keys` and are valid for the duration
    // of this call.
    std::vector<std::string> appended_keys;
    std::size_t total_records = 0;
    for (const CheckpointKeyRows& part : keys) {
        const bool halves_given = !part.half_vectors.isEmpty();
        // Vectors come either as ready half-precision bytes or as floats. For bytes the row count
        // follows from the length: with 4 dimensions a row is 8 bytes, so 24 bytes are 3 rows.
        const std::size_t vector_rows = halves_given ? std::size_t(part.half_vectors.size() / row_bytes)
                                                     : part.vectors.size();
        // The division rounds down, so a broken last row needs its own test: 20 bytes at 8 per row
        // would otherwise count as 2. Giving both forms at once is refused as well.
        if (part.records.size() != vector_rows
            || (halves_given && (!part.vectors.empty() || part.half_vectors.size() % row_bytes != 0)))
            throw SemanticSearchError(QStringLiteral("Chunk/vector count mismatch."));
        std::string key_utf8 = json::to_utf8(part.key);
        // A key that is already completed is skipped without an error, so handing it over again
        // does not duplicate its rows.
        if (!done.insert(key_utf8).second)
            continue;
        // partial_sources stores numeric ids. This test is also what allows the result of
        // parse_int to be dereferenced further down without another check.
        if (part.partial && !text::parse_int(part.key))
            throw SemanticSearchError(QStringLiteral("Only a project source can be partial: %1").arg(part.key));
        // A record left out stands for the stored line its prepared head starts.
        for (std::size_t r = 0; r < part.records.size(); ++r) {
            if (part.records[r].is_null() && !has_prepared_head(part, r))
                throw SemanticSearchError(QStringLiteral("Semantic checkpoint row has no record."));
        }
        for (const std::vector<float>& vector : part.vectors) {
            // One vector of another length would shift every row after it, as the file has no
            // separators and a row is found by its number alone.
            if (vector.size() != static_cast<std::size_t>(dimensions)) {
                throw SemanticSearchError(QStringLiteral("Unexpected embedding shape: (%1, %2)")
                                              .arg(part.vectors.size())
                                              .arg(vector.size()));
            }
        }
        appended.push_back(&part);
        appended_keys.push_back(std::move(key_utf8));
        total_records += part.records.size();
    }

    // May stay uninitialised because the loops below fill it completely: each accepted part
    // contributes exactly its record count times row_bytes.
    QByteArray halves(static_cast<qsizetype>(total_records) * row_bytes, Qt::Uninitialized);
    {
        uchar* out = reinterpret_cast<uchar*>(halves.data());
        for (const CheckpointKeyRows* part : appended) {
            if (!part->half_vectors.isEmpty()) {
                const qsizetype values = part->half_vectors.size() / 2;
                if constexpr (std::endian::native == std::endian::little) {
                    // The file's byte order is the host's here, so the block is copied whole and
                    // only NaN patterns are then rewritten in place.
                    std::memcpy(out, part->half_vectors.constData(), std::size_t(part->half_vectors.size()));
                    auto* bits = reinterpret_cast<std::uint16_t*>(out);
                    for (qsizetype v = 0; v < values; ++v)
                        bits[v] = canonical_half(bits[v]);
                } else {
                    // On a big-endian host each value is swapped on reading, so that
                    // canonical_half sees its true bits, and swapped back on writing.
                    const auto* in = reinterpret_cast<const uchar*>(part->half_vectors.constData());
                    for (qsizetype v = 0; v < values; ++v)
                        qToLittleEndian(canonical_half(qFromLittleEndian<std::uint16_t>(in + 2 * v)), out + 2 * v);
                }
                out += part->half_vectors.size();
                continue;
            }
            for (const std::vector<float>& vector : part->vectors) {
                for (int d = 0; d < dimensions; ++d)
                    qToLittleEndian(float_to_half(vector[static_cast<std::size_t>(d)]), out + 2 * d);
                out += row_bytes;
            }
        }
    }

    // The first new row id is the number of rows committed so far: with 5 rows in the manifest,
    // the ids 0 to 4 are taken and the next row is 5.
    const qint64 start = required_integer(manifest, "chunk_count");
    // A key may come without records, for example a source with no text to index. No data file is
    // touched then, but the key is still recorded as completed below.
    if (total_records > 0) {
        // Syncing before the later steps means that no counted row can lack its vector after a
        // crash; surplus vectors are harmless and are cut by repair_vector_tail.
        append_synced(file_in(directory, VECTORS_FILE), halves);
        if (const CheckpointAppendHook hook = checkpoint_append_hook.load())
            hook();

        QByteArray lines;
        QList<QVariantList> rows;
        rows.reserve(static_cast<qsizetype>(total_records));
        // Shared by all parts of this call that come without prepared rows.
        QHash<QString, QString> title_tokens;
        qint64 row_id = start;
        for (const CheckpointKeyRows* part : appended) {
            // Looked up once per part; a part with prepared rows skips both the JSON encoding and
            // the token cutting.
            const PreparedRows* prepared = usable_prepared(*part);
            for (std::size_t r = 0; r < part->records.size(); ++r) {
                const Json& record = part->records[r];
                if (prepared) {
                    // A null record is fine here, because the checks above made sure that its head
                    // is not empty.
                    append_numbered_chunk_line(lines, record, row_id, prepared->line_heads[r]);
                    // Full-text rowids start at 1 while row ids start at 0. A table with `count`
                    // rows therefore holds the rowids 1 to `count`, which repair_lexical_tail
                    // relies on.
                    rows.append({row_id + 1, prepared->tokens[qsizetype(r)], prepared->title_tokens[qsizetype(r)]});
                    ++row_id;
                    continue;
                }
                append_numbered_chunk_line(lines, record, row_id);

                const QString title = record_text(record, "source_title") + QLatin1Char(' ')
                    + record_text(record, "source_title_translation");
                auto cached = title_tokens.find(title);
                if (cached == title_tokens.end())
                    cached = title_tokens.insert(title, _lexical_tokens(title).join(QLatin1Char(' ')));
                // Must give the same tokens as prepare_rows, since a rebuilt table is filled from
                // there and should match one written here.
                rows.append({row_id + 1, _lexical_tokens(record_text(record, "chunk_text")).join(QLatin1Char(' ')),
                             cached.value()});
                ++row_id;
            }
        }
        // The lines of all parts go out in one write and one sync, in the same order as their
        // vectors.
        append_synced(file_in(directory, CHUNKS_FILE), lines);

        const auto lexical = open_lexical(file_in(directory, LEXICAL_FILE), PlainConnection::Mode::ReadWriteCreate);
        // All full-text rows go in as one transaction. If it fails, the vectors and lines already
        // written remain as a tail, because the exception skips the manifest update.
        try {
            lexical->executemany(QStringLiteral("INSERT INTO passages (rowid, tokens, title_tokens) VALUES (?, ?, ?)"),
                                 rows);
            lexical->commit();
        } catch (...) {
            lexical->rollback();
            throw;
        }
        lexical->close();
    }

    // When every key was already completed, the manifest on disk stays as it is, including its
    // update time.
    if (appended.empty())
        return manifest;
    Json updated = manifest;
    updated["chunk_count"] = start + static_cast<qint64>(total_records);
    // Keys are added in the order of `keys`, skipped ones left out. Finalizing compares this list
    // with the expected one including the order.
    Json completed_keys = completed;
    for (std::string& key : appended_keys)
        completed_keys.push_back(std::move(key));
    updated["completed_keys"] = std::move(completed_keys);
    // The list of partial sources is rewritten only if this call adds to it. Sorting first lets
    // std::unique remove repeats: 7 and 3 joined by another 3 become 3 and 7.
    bool any_partial = false;
    std::vector<qint64> ids;
    for (const Json& id : manifest.value("partial_sources", Json::array())) {
        if (const auto value = json::to_integer(id))
            ids.push_back(*value);
    }
    for (const CheckpointKeyRows* part : appended) {
        if (part->partial) {
            ids.push_back(*text::parse_int(part->key));
            any_partial = true;
        }
    }
    if (any_partial) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        updated["partial_sources"] = ids;
    }
    updated["updated_utc"] = json::to_utf8(now_text());
    // The commit of this append; before it, the rows written above do not belong to the
    // checkpoint.
    write_manifest_atomic(directory, updated);
    return updated;
}

namespace {

// Brings the vector file to the exact length of the committed rows. With 3 rows of 4 dimensions
// that is 24 bytes: a file of 30 is cut to 24, while one of 20 has lost committed data and raises
// an error.
void repair_vector_tail(const QString& directory, qint64 count, int dimensions)
{
    QFile vectors(file_in(directory, VECTORS_FILE));
    const qint64 expected = count * dimensions * 2;
    if (!vectors.exists() || vectors.size() < expected)
        throw SemanticSearchError(QStringLiteral("Semantic checkpoint vectors are truncated."));
    if (vectors.size() > expected) {
        if (!vectors.open(QIODevice::ReadWrite) || !vectors.resize(expected))
            throw IoError(QStringLiteral("%1: %2").arg(vectors.fileName(), vectors.errorString()));
        // Makes the new length durable before later appends build on it.
        if (::fsync(vectors.handle()) != 0)
            throw IoError(QStringLiteral("%1: could not sync the file").arg(vectors.fileName()));
    }
}

// Replaces the full-text table with one made from the committed records, which must be in row
// order because position r becomes rowid r + 1.
void rebuild_lexical_table(const QString& directory, const std::vector<Json>& records)
{
    // SQLite's side files have to go as well: a journal or write-ahead log left from the old
    // database could be applied to the new file of the same name.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const QString path = file_in(directory, LEXICAL_FILE) + QLatin1String(suffix);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw IoError(QStringLiteral("%1: could not remove the damaged full-text table").arg(path));
    }
    create_lexical_table(directory);
    const PreparedRows prepared = prepare_rows(records);
    QList<QVariantList> rows;
    rows.reserve(qsizetype(records.size()));
    for (qsizetype r = 0; r < qsizetype(records.size()); ++r)
        rows.append({r + 1, prepared.tokens[r], prepared.title_tokens[r]});
    const auto lexical = open_lexical(file_in(directory, LEXICAL_FILE), PlainConnection::Mode::ReadWriteCreate);
    lexical->executemany(QStringLiteral("INSERT INTO passages (rowid, tokens, title_tokens) VALUES (?, ?, ?)"), rows);
    lexical->commit();
    lexical->close();
}

// Deletes the rows beyond the committed count, then counts what remains. Deleting cannot fill a
// gap, so a smaller number raises an error, and repair_checkpoint_tail answers that with a
// rebuild.
void repair_lexical_tail(const QString& directory, qint64 count)
{
    const auto lexical = open_lexical(file_in(directory, LEXICAL_FILE), PlainConnection::Mode::ReadWriteCreate);
    lexical->execute(QStringLiteral("DELETE FROM passages WHERE rowid > ?"), {count});
    lexical->commit();
    const std::optional<Row> rows = lexical->execute(QStringLiteral("SELECT count(*) FROM passages")).fetchone();
    lexical->close();
    if (!rows || rows->value(0).toLongLong() != count)
        throw SemanticSearchError(QStringLiteral("Semantic checkpoint lexical data is incomplete."));
}

// Whether the chunk file holds exactly `count` lines, each ended by its line feed: then it has no
// tail to cut. Read in blocks, since a large index's chunk file runs to hundreds of megabytes.
bool chunk_lines_exactly(const QString& directory, qint64 count)
{
    QFile chunks(file_in(directory, CHUNKS_FILE));
    if (!chunks.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 BLOCK = 1 << 20;
    QByteArray block(BLOCK, Qt::Uninitialized);
    qint64 lines = 0;
    // Starts as a line feed so that an empty file passes for a count of 0.
    char last = '\n';
    for (;;) {
        const qint64 read = chunks.read(block.data(), BLOCK);
        if (read < 0)
            return false;
        if (read == 0)
            break;
        // Counts line feeds with memchr; `at` moves one past each hit, and a search over the
        // remaining zero bytes ends the loop.
        for (const char* at = block.constData(), *end = at + read;
             (at = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at)))); ++at)
            ++lines;
        last = block[read - 1];
        // More lines than committed already prove a tail, so the rest of the file need not be
        // read.
        if (lines > count)
            return false;
    }
    // With a count of 2, two ended lines pass. Two ended lines followed by the start of a third
    // have the right number of line feeds, but the last byte gives the tail away.
    return lines == count && last == '\n';
}

} // namespace

// Cuts the three data files back to the manifest's chunk_count and returns the committed records
// in row order. Surplus data is removed. Missing vectors or chunk lines raise an error, because
// nothing else holds them, while the full-text table can be made again from the records.
std::vector<Json> repair_checkpoint_tail(const QString& directory, const Json& manifest)
{
    const qint64 count = required_integer(manifest, "chunk_count");
    const int dimensions = manifest_dimensions(manifest);
    repair_vector_tail(directory, count, dimensions);

    const QString chunks_path = file_in(directory, CHUNKS_FILE);
    QFile chunks(chunks_path);
    if (!chunks.open(QIODevice::ReadOnly))
        throw SemanticSearchError(QStringLiteral("Semantic checkpoint chunks are truncated."));
    std::vector<Json> records;
    // A negative count must not reach the conversion to an unsigned size, where it would ask for
    // an enormous reservation.
    records.reserve(static_cast<std::size_t>(std::max<qint64>(count, 0)));
    bool last_line_unterminated = false;
    for (qint64 i = 0; i < count; ++i) {
        if (chunks.atEnd())
            throw SemanticSearchError(QStringLiteral("Semantic checkpoint chunks are truncated."));
        QByteArray line = chunks.readLine();
        // readLine keeps the line feed, so its absence shows a line that ends with the file. The
        // variable ends up describing the last committed line.
        last_line_unterminated = !line.endsWith('\n');
        Json record;
        try {
            record = json::parse(line);
        } catch (const Error& e) {
            // Changes the parser's error into the type the callers of a search or build expect and
            // keeps its message.
            throw SemanticSearchError(e.message());
        }
        if (!record.is_object())
            throw SemanticSearchError(QStringLiteral("Semantic checkpoint contains an invalid chunk."));
        records.push_back(std::move(record));
    }
    // A committed last line without its line feed is rewritten too, so that the next append
    // starts on a line of its own.
    const bool has_tail = !chunks.atEnd() || last_line_unterminated;
    // The file is closed before it is replaced under the same path.
    chunks.close();
    if (has_tail) {
        // The kept lines are encoded again from the parsed records, so the new file contains
        // exactly the committed ones, each with its line feed.
        QByteArray bytes;
        for (const Json& record : records)
            append_growing(bytes, chunk_line(record));
        fs::write_file_atomic(chunks_path, bytes, file_in(directory, "chunks.jsonl.repair"));
    }

    // A crash inside a write of the full-text table can leave it unreadable; the committed
    // records hold everything it is made of.
    bool lexical_repaired = false;
    // Any exception here is absorbed on purpose: it only means that the table could not be
    // repaired in place and leads to the rebuild below.
    try {
        repair_lexical_tail(directory, count);
        // A right row count does not prove the file sound, so the structure and SQLite's own check
        // are consulted too.
        lexical_repaired = _lexical_index_is_valid(file_in(directory, LEXICAL_FILE), count);
    } catch (const std::exception&) {
    }
    if (!lexical_repaired)
        rebuild_lexical_table(directory, records);
    return records;
}

namespace {

void check_completed_keys(const Json& manifest, const QStringList& expected_keys)
{
    // Compares whole arrays, so number and order of the keys must agree: "1", "2" does not match
    // "2", "1". An absent list reads as null and fails even when no keys are expected.
    Json expected = Json::array();
    for (const QString& key : expected_keys)
        expected.push_back(json::to_utf8(key));
    if (manifest.value("completed_keys", Json()) != expected)
        throw SemanticSearchError(QStringLiteral("Semantic checkpoint is incomplete."));
}

// Marks the build as finished. The mean is written before the manifest, so a manifest with
// build_complete set and rows to average already has its mean file beside it.
Json complete_checkpoint(const QString& directory, const Json& manifest)
{
    const qint64 count = required_integer(manifest, "chunk_count");
    // Without rows there is nothing to average, and validation accepts an index that has no mean
    // file.
    if (count > 0)
        write_vector_mean(directory, count, manifest_dimensions(manifest));
    Json completed = manifest;
    completed["build_complete"] = true;
    completed["completed_utc"] = json::to_utf8(now_text());
    write_manifest_atomic(directory, completed);
    return completed;
}

} // namespace

// Finishes a checkpoint and also hands back its records, at the price of parsing every chunk line.
// The key check comes first, so an incomplete build is refused before any file is changed.
FinalizedCheckpoint finalize_checkpoint(const QString& directory, const Json& manifest, const QStringList& expected_keys)
{
    check_completed_keys(manifest, expected_keys);
    FinalizedCheckpoint result;
    result.records = repair_checkpoint_tail(directory, manifest);
    result.manifest = complete_checkpoint(directory, manifest);
    return result;
}

// Finishes a checkpoint for a caller that does not need the records. When the chunk file has
// exactly the committed lines, they are counted and not parsed; otherwise the full repair runs and
// its records are dropped.
Json finalize_written_checkpoint(const QString& directory, const Json& manifest, const QStringList& expected_keys)
{
    check_completed_keys(manifest, expected_keys);
    const qint64 count = required_integer(manifest, "chunk_count");
    if (chunk_lines_exactly(directory, count)) {
        // On this path a full-text table with missing rows raises an error, since no records are
        // at hand to rebuild it from.
        repair_vector_tail(directory, count, manifest_dimensions(manifest));
        repair_lexical_tail(directory, count);
    } else {
        repair_checkpoint_tail(directory, manifest);
    }
    return complete_checkpoint(directory, manifest);
}

namespace {

// The manifest, with `take` called on each of the first chunk_count non-blank chunk lines. Any
// failure to read or take a line makes the index damaged; fewer lines than counted, inconsistent.
Json read_index_lines(const QString& root, const std::function<void(const QByteArray&)>& take)
{
    Json manifest;
    qint64 count = 0;
    qint64 taken = 0;
    try {
        manifest = json::parse(fs::read_file(file_in(root, MANIFEST_FILE)));
        const auto chunk_count = integer_field(manifest, "chunk_count");
        if (!chunk_count)
            throw SemanticSearchError(FILES_DAMAGED);
        count = *chunk_count;
        QFile chunks(file_in(root, CHUNKS_FILE));
        if (!chunks.open(QIODevice::ReadOnly))
            throw SemanticSearchError(FILES_DAMAGED);
        // Stops at the counted lines, so rows that a running build has written but not committed
        // are not read. Blank lines are passed over without counting.
        while (taken < count && !chunks.atEnd()) {
            const QByteArray line = chunks.readLine();
            if (line.trimmed().isEmpty())
                continue;
            take(line);
            ++taken;
        }
        // A read error can end the loop just like the end of the file, so the two are told apart
        // here.
        if (chunks.error() != QFileDevice::NoError)
            throw SemanticSearchError(FILES_DAMAGED);
    } catch (const std::exception&) {
        // Gives one message for every cause, including what `take` throws for a malformed line.
        throw SemanticSearchError(FILES_DAMAGED);
    }
    // Stands outside the try block so that its own message is not replaced by the one for damaged
    // files.
    if (taken < count)
        throw SemanticSearchError(INCONSISTENT);
    return manifest;
}

} // namespace

std::pair<Json, std::vector<Json>> _load_index(const QString& root)
{
    std::vector<Json> records;
    // Record r of the result is line r; a line the parser refuses makes the whole index count as
    // damaged.
    Json manifest = read_index_lines(root, [&records](const QByteArray& line) { records.push_back(json::parse(line)); });
    return {std::move(manifest), std::move(records)};
}

namespace {

// Reads a chunk line that is exactly what chunk_line writes for a record with its row id last, and
// nothing else: compact separators, the writer's escapes only (\" \\ \n \r \t \b \f and lower-case
// \u00XX for other control characters; every other character as its UTF-8 bytes), numbers as the
// writer prints them, no repeated key, no top-level key starting with "_". Anything else is left to
// the parser and the record's own dump, so a line taken as it stands is one a dump would repeat.
class WriterFormLine {
public:
    // Points into the line being read and is valid only as long as that line's bytes are. `end` is
    // set for strings alone, and `integer` has a meaning only for kind 'i'.
    struct Field {
        const char* begin = nullptr;
        const char* end = nullptr;
        char kind = 0; // '"' string (raw, between the quotes), 'i' integer, 'n' null, '?' anything else
        qint64 integer = 0;
    };

    // `line` without its line feed.
    WriterFormLine(const char* begin, const char* end) : _begin(begin), _at(begin), _end(end) {}

    // Has to return true before the other members are used. False does not mean invalid JSON, only
    // that the line has to go through the parser.
    bool read()
    {
        // The object must end exactly where the line does, so trailing spaces or further content
        // are refused.
        if (_at >= _end || *_at != '{' || !object(1, true) || _at != _end)
            return false;
        return _row_id_value && _last_is_row_id && _row_id.kind == 'i';
    }

    // The line up to the row id's value.
    QByteArray head() const { return QByteArray(_begin, qsizetype(_row_id_value - _begin)); }
    // These fields all come before the row id, so their bodies lie inside the part of the line
    // that head() returns.
    const Field& project_source_id() const { return _project_source_id; }
    const Field& content_type() const { return _content_type; }
    const Field& chunk_text() const { return _chunk_text; }
    const Field& source_title() const { return _source_title; }
    const Field& source_title_translation() const { return _source_title_translation; }

    // Where a string field's body lies in the line; `end` -1 for any other field.
    PublishedChunk::TextSpan span(const Field& field) const
    {
        if (field.kind != '"')
            return {};
        // Offsets instead of pointers, because they stay valid for the copy that head() makes: it
        // starts at the same first byte.
        return {qsizetype(field.begin - _begin), qsizetype(field.end - _begin)};
    }

    // The text of a string body read by this class as the parser would give it.
    static QString text(const char* begin, const char* end)
    {
        // Most of the work is avoided when there is no escape, as the raw bytes are then the text
        // itself.
        if (!std::memchr(begin, '\\', std::size_t(end - begin)))
            return QString::fromUtf8(begin, end - begin);
        QByteArray bytes;
        bytes.reserve(end - begin);
        for (const char* at = begin; at < end; ++at) {
            if (*at != '\\') {
                bytes.append(*at);
                continue;
            }
            // Steps onto the character after the backslash. No bounds are tested, since string()
            // has accepted the body and so every escape in it is complete.
            switch (*++at) {
            case 'n': bytes.append('\n'); break;
            case 'r': bytes.append('\r'); break;
            case 't': bytes.append('\t'); break;
            case 'b': bytes.append('\b'); break;
            case 'f': bytes.append('\f'); break;
            case 'u': bytes.append(char(hex(at[3]) * 16 + hex(at[4]))); at += 4; break;
            default: bytes.append(*at); break;
            }
        }
        return QString::fromUtf8(bytes);
    }

private:
    // Deeper values are rare enough to leave to the parser, which bounds the depth itself.
    static constexpr int MAX_DEPTH = 64;

    // Upper-case digits give -1 because the writer prints lower-case ones; string() then refuses
    // the line.
    static int hex(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    }

    // The bounds can be narrowed for a second byte, which is where UTF-8 rules out particular
    // ranges.
    static bool continuation(const char* at, unsigned char low = 0x80, unsigned char high = 0xBF)
    {
        const auto c = static_cast<unsigned char>(*at);
        return c >= low && c <= high;
    }

    // The length of the well-formed UTF-8 sequence at `_at` (as the parser accepts it), 0 if none.
    int utf8_length() const
    {
        const auto lead = static_cast<unsigned char>(*_at);
        const qsizetype left = _end - _at;
        // 0xC0 and 0xC1 could only start an overlong form, so they match no branch and give 0, as
        // do stray continuation bytes and leads above 0xF4.
        if (lead >= 0xC2 && lead <= 0xDF)
            return left >= 2 && continuation(_at + 1) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above
            // 0x9F would encode a surrogate.
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            return left >= 3 && continuation(_at + 1, low, high) && continuation(_at + 2) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F
            // would lie beyond U+10FFFF.
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            return left >= 4 && continuation(_at + 1, low, high) && continuation(_at + 2) && continuation(_at + 3)
                       ? 4
                       : 0;
        }
        return 0;
    }

    // Expects `_at` on the opening quote and leaves it behind the closing one. The field covers
    // the raw body, still escaped; text() decodes it when it is needed.
    bool string(Field& field)
    {
        ++_at;
        field.begin = _at;
        field.kind = '"';
        while (_at < _end) {
            const auto c = static_cast<unsigned char>(*_at);
            if (c == '"') {
                field.end = _at++;
                return true;
            }
            if (c == '\\') {
                if (_end - _at < 2)
                    return false;
                const char escaped = _at[1];
                // strchr also finds the terminating zero of its list, so a zero byte after the
                // backslash has to be excluded separately.
                if (std::strchr("\"\\nrtbf", escaped) && escaped != 0) {
                    _at += 2;
                    continue;
                }
                if (escaped != 'u' || _end - _at < 6 || _at[2] != '0' || _at[3] != '0')
                    return false;
                const int high = hex(_at[4]);
                const int low = hex(_at[5]);
                const int code = high * 16 + low;
                if (high < 0 || high > 1 || low < 0 || code == '\n' || code == '\r' || code == '\t' || code == '\b'
                    || code == '\f')
                    return false;
                _at += 6;
                continue;
            }
            // Control characters may not stand unescaped in a JSON string.
            if (c < 0x20)
                return false;
            if (c < 0x80) {
                ++_at;
                continue;
            }
            const int length = utf8_length();
            if (!length)
                return false;
            _at += length;
        }
        return false;
    }

    bool number(Field& field)
    {
        const char* start = _at;
        const auto digits = [this] {
            const char* first = _at;
            while (_at < _end && *_at >= '0' && *_at <= '9')
                ++_at;
            return _at > first;
        };
        if (*_at == '-')
            ++_at;
        if (_at >= _end)
            return false;
        // A leading zero stands alone: in 012 the number ends after the 0, and the caller then
        // finds a digit where a comma or bracket must follow.
        if (*_at == '0')
            ++_at;
        else if (!digits())
            return false;
        bool real = false;
        if (_at < _end && *_at == '.') {
            real = true;
            ++_at;
            if (!digits())
                return false;
        }
        if (_at < _end && (*_at == 'e' || *_at == 'E')) {
            real = true;
            ++_at;
            if (_at < _end && (*_at == '+' || *_at == '-'))
                ++_at;
            if (!digits())
                return false;
        }
        const std::string_view text(start, std::size_t(_at - start));
        if (!real) {
            // "-0" reads as 0, and long digit runs may leave the integers the parser keeps.
            if (text == "-0" || text.size() - (text.front() == '-') > 18)
                return false;
            field.kind = 'i';
            return std::from_chars(start, _at, field.integer).ec == std::errc();
        }
        double value = 0.0;
        const auto parsed = std::from_chars(start, _at, value);
        // A real number passes only if printing its value gives the same characters again, because
        // the head of the line is written back without being encoded anew.
        return parsed.ec == std::errc() && parsed.ptr == _at && json::format_double(value) == text;
    }

    bool literal(std::string_view word)
    {
        if (std::size_t(_end - _at) < word.size() || std::string_view(_at, word.size()) != word)
            return false;
        _at += word.size();
        return true;
    }

    bool value(int depth, Field& field)
    {
        if (_at >= _end)
            return false;
        field.begin = _at;
        // Stays '?' for objects, arrays, true, false and real numbers, whose position matters but
        // not their value.
        field.kind = '?';
        switch (*_at) {
        case '{':
            return object(depth + 1, false);
        case '[':
            return array(depth + 1);
        case '"':
            return string(field);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            field.kind = 'n';
            return literal("null");
        default:
            return number(field);
        }
    }

    bool array(int depth)
    {
        // The recursion between value, array and object is bounded here and in object(), which
        // also bounds the stack a deeply nested line can use.
        if (depth > MAX_DEPTH)
            return false;
        ++_at;
        if (_at < _end && *_at == ']') {
            ++_at;
            return true;
        }
        for (;;) {
            Field item;
            // After a trailing comma value() meets the closing bracket, which starts no value, and
            // the line is refused.
            if (!value(depth, item) || _at >= _end)
                return false;
            if (*_at == ']') {
                ++_at;
                return true;
            }
            if (*_at++ != ',')
                return false;
        }
    }

    // `top` is true for the outermost object only, so a nested "row_id" or "chunk_text" is checked
    // for its form but not recorded.
    bool object(int depth, bool top)
    {
        if (depth > MAX_DEPTH)
            return false;
        ++_at;
        if (_at < _end && *_at == '}') {
            ++_at;
            return true;
        }
        std::vector<std::string_view> keys;
        for (;;) {
            Field key;
            // The colon must follow the key directly, as it does in compact output; a space on
            // either side sends the line to the parser.
            if (_at >= _end || *_at != '"' || !string(key) || _at >= _end || *_at++ != ':')
                return false;
            // The writer's escaping is one-to-one, so equal keys have equal raw text.
            const std::string_view name(key.begin, std::size_t(key.end - key.begin));
            if (std::find(keys.begin(), keys.end(), name) != keys.end())
                return false;
            keys.push_back(name);
            // chunk_line would leave such a key out, so the line as it stands would differ from
            // what a dump writes.
            if (top && name.starts_with('_'))
                return false;
            const char* value_begin = _at;
            Field item;
            if (!value(depth, item))
                return false;
            if (top) {
                // Set again for each key, so it ends up true only if the row id is the last one,
                // where a new number can replace the old.
                _last_is_row_id = name == "row_id";
                if (_last_is_row_id) {
                    _row_id = item;
                    _row_id_value = value_begin;
                } else if (name == "project_source_id") {
                    _project_source_id = item;
                } else if (name == "content_type") {
                    _content_type = item;
                } else if (name == "chunk_text") {
                    _chunk_text = item;
                } else if (name == "source_title") {
                    _source_title = item;
                } else if (name == "source_title_translation") {
                    _source_title_translation = item;
                }
            }
            if (_at >= _end)
                return false;
            if (*_at == '}') {
                ++_at;
                return true;
            }
            if (*_at++ != ',')
                return false;
        }
    }

    const char* _begin;
    const char* _at;
    const char* _end;
    // Starts as null because an absent source id is treated like a null one, in line with the
    // lookup on the parsed record in published_chunk.
    Field _project_source_id{nullptr, nullptr, 'n', 0};
    Field _content_type;
    Field _chunk_text;
    Field _source_title;
    Field _source_title_translation;
    Field _row_id;
    const char* _row_id_value = nullptr;
    bool _last_is_row_id = false;
};

// Fills a chunk in one of two ways: from a line in the writer's form it keeps the head and the
// places of three texts, from any other line the parsed record. An empty head tells
// copy_published_rows which one it has.
PublishedChunk published_chunk(const QByteArray& line)
{
    PublishedChunk chunk;
    const char* end = line.constData() + line.size();
    if (line.endsWith('\n')) {
        // The line feed is left out of the range, and a line without one goes to the parser.
        WriterFormLine form(line.constData(), end - 1);
        if (form.read()) {
            chunk.head = form.head();
            const WriterFormLine::Field& source = form.project_source_id();
            if (source.kind == 'i')
                chunk.project_source_id = source.integer;
            chunk.source_null = source.kind == 'n';
            const WriterFormLine::Field& type = form.content_type();
            // Kind 0 means that the key is absent, which is accepted; a type that is present
            // without being text is not. The test applies only to chunks without a source, as the
            // parsed path does.
            if (chunk.source_null && type.kind != 0 && type.kind != '"')
                throw SemanticSearchError(FILES_DAMAGED);
            // Comparing raw bytes is enough: none of these letters needs an escape, and string()
            // refuses needless ones.
            chunk.project_note =
                type.kind == '"' && std::string_view(type.begin, std::size_t(type.end - type.begin)) == "project_note";
            chunk.text_spans = {form.span(form.chunk_text()), form.span(form.source_title()),
                                form.span(form.source_title_translation())};
            return chunk;
        }
    }
    // A record a build cannot file under a key (not an object, or a note type that is not text)
    // makes the index one it does not copy from.
    chunk.record = json::parse(line);
    if (!chunk.record.is_object())
        throw SemanticSearchError(FILES_DAMAGED);
    // Gives null for an absent key, so a missing source id and a null one look the same below.
    const auto field = [&chunk](const char* key) {
        const auto it = chunk.record.find(key);
        return it == chunk.record.end() ? Json() : *it;
    };
    const Json source = field("project_source_id");
    if (source.is_number_integer())
        chunk.project_source_id = source.get<qint64>();
    chunk.source_null = source.is_null();
    const Json type = field("content_type");
    if (chunk.source_null && chunk.record.contains("content_type") && !type.is_string())
        throw SemanticSearchError(FILES_DAMAGED);
    chunk.project_note = type == Json("project_note");
    return chunk;
}

} // namespace

std::pair<Json, std::vector<PublishedChunk>> _load_index_chunks(const QString& root)
{
    std::vector<PublishedChunk> chunks;
    // An exception from published_chunk passes through read_index_lines, so one unusable line
    // refuses the whole index as a source of copies.
    Json manifest = read_index_lines(root, [&chunks](const QByteArray& line) { chunks.push_back(published_chunk(line)); });
    return {std::move(manifest), std::move(chunks)};
}

// Turns chosen rows into records and prepared rows for an append, in the order of `rows`. Heads
// and records are moved out of `chunks`, so each row can be taken only once; a row number out of
// range throws.
CopiedRows copy_published_rows(std::vector<PublishedChunk>& chunks, const std::vector<std::size_t>& rows)
{
    CopiedRows copied;
    auto prepared = std::make_shared<PreparedRows>();
    copied.records.reserve(rows.size());
    prepared->line_heads.reserve(rows.size());
    prepared->tokens.reserve(qsizetype(rows.size()));
    prepared->title_tokens.reserve(qsizetype(rows.size()));
    QHash<QString, QString> title_tokens;
    for (const std::size_t row : rows) {
        PublishedChunk& chunk = chunks.at(row);
        std::array<QString, 3> texts;
        if (chunk.head.isEmpty()) {
            Json record = std::move(chunk.record);
            // The old number has to go, since the append assigns a new one and chunk_line_head
            // accepts only records without a row id.
            record.erase("row_id");
            texts = {record_text(record, "chunk_text"), record_text(record, "source_title"),
                     record_text(record, "source_title_translation")};
            prepared->line_heads.push_back(chunk_line_head(record));
            copied.records.push_back(std::move(record));
        } else {
            const char* line = chunk.head.constData();
            for (std::size_t t = 0; t < texts.size(); ++t) {
                const PublishedChunk::TextSpan& span = chunk.text_spans[t];
                // A title or text that is absent or not a string has no span and stays empty.
                if (span.end >= 0)
                    texts[t] = WriterFormLine::text(line + span.begin, line + span.end);
            }
            // Moved only after the texts have been decoded, because `line` points into the head.
            prepared->line_heads.push_back(std::move(chunk.head));
            // A null record stands in for the parsed one; append_checkpoint_keys accepts it
            // because the head at the same position is filled.
            copied.records.emplace_back();
        }
        const QString title = texts[1] + QLatin1Char(' ') + texts[2];
        auto cached = title_tokens.find(title);
        if (cached == title_tokens.end())
            cached = title_tokens.insert(title, _lexical_tokens(title).join(QLatin1Char(' ')));
        // Tokens are cut again from the text and not read from the old full-text table.
        prepared->tokens << _lexical_tokens(texts[0]).join(QLatin1Char(' '));
        prepared->title_tokens << cached.value();
    }
    copied.prepared = std::move(prepared);
    return copied;
}

// Checks that an index belongs to this project and model, has the current format and has files of
// the right size. The comparisons within the manifest come first, and opening the database comes
// late because it costs the most. Returning normally is the only sign of success.
void _validate_index_contract(const QString& root, const Json& manifest, qint64 project_id, const QString& code,
                              const QString& state_revision)
{
    // Always throws, so the code after each call may rely on the condition tested, such as
    // dereferencing `model`.
    const auto fail = [] { throw SemanticSearchError(INCOMPATIBLE); };
    const auto text_field = [&](const char* key) -> std::optional<std::string> {
        const auto it = manifest.find(key);
        if (it == manifest.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (!manifest.is_object())
        fail();
    const auto model = semantic_model_code_from_string(code);
    if (!model)
        fail();
    const SemanticModelSpec& spec = model_spec(*model);

    try {
        // An absent or mistyped field gives an empty optional, which equals no expected value, so
        // it fails like a wrong one. The revision is compared twice: in the manifest and as the
        // caller's recorded state.
        if (integer_field(manifest, "project_id") != project_id
            || text_field("model_code") != json::to_utf8(to_string(spec.code))
            || text_field("model_revision") != json::to_utf8(spec.revision) || state_revision != spec.revision)
            fail();
        if (integer_field(manifest, "index_schema_version") != INDEX_SCHEMA_VERSION
            || text_field("index_contract") != std::string(SEMANTIC_INDEX_CONTRACT)
            || integer_field(manifest, "passage_anchor_version") != PASSAGE_ANCHOR_VERSION)
            fail();
        const auto hashes = manifest.find("source_hashes");
        if (hashes == manifest.end() || !hashes->is_object() || !hashes->contains("project_note"))
            fail();
        const auto dimensions = integer_field(manifest, "dimensions");
        const auto count = integer_field(manifest, "chunk_count");
        if (!dimensions || !count || *dimensions != spec.embedding_dimensions || *count < 0)
            fail();

        const auto complete = manifest.find("build_complete");
        // Only an explicit false counts as a running build; a manifest without the field is held
        // to the exact sizes of a finished one.
        const bool growing = complete != manifest.end() && complete->is_boolean() && !complete->get<bool>();
        const qint64 vector_bytes = file_size(file_in(root, VECTORS_FILE));
        const qint64 expected_bytes = *count * *dimensions * 2;
        // With 10 rows of 4 dimensions 80 bytes are expected: a growing index may have more, as an
        // append writes vectors before the manifest, but a finished one may not.
        if (growing ? vector_bytes < expected_bytes : vector_bytes != expected_bytes)
            fail();
        const QString lexical = file_in(root, LEXICAL_FILE);
        if (!QFileInfo(lexical).isFile() || !_lexical_index_is_valid(lexical, *count, growing))
            fail();
        // The mean file may be absent, but one that exists must hold four bytes for each
        // dimension.
        const QFileInfo mean(file_in(root, VECTOR_MEAN_FILE));
        if (mean.exists() && (!mean.isFile() || mean.size() != *dimensions * 4))
            fail();
    } catch (const SemanticSearchError&) {
        // Passes on what fail() has thrown; other exceptions, such as a missing vector file
        // reported by file_size, are changed into the same message below.
        throw;
    } catch (const std::exception&) {
        fail();
    }
}

// Answers false for every problem, including a file that cannot be opened, and leaves the decision
// to the caller: validation refuses the index, repair rebuilds the table. The database is opened
// read-only.
bool _lexical_index_is_valid(const QString& path, qint64 expected_rows, bool allow_tail)
{
    try {
        const auto lexical = open_lexical(path, PlainConnection::Mode::ReadOnly);
        const std::optional<Row> table = lexical
                                             ->execute(QStringLiteral("SELECT sql FROM sqlite_master "
                                                                      "WHERE type = 'table' AND name = ?"),
                                                       {QStringLiteral("passages")})
                                             .fetchone();
        // The stored CREATE statement shows the kind of table, so an ordinary table that merely
        // has the right name is refused.
        if (!table || !table->value(0).toString().contains(QStringLiteral("fts5"), Qt::CaseInsensitive))
            return false;
        QStringList columns;
        for (const Row& column : lexical->execute(QStringLiteral("PRAGMA table_info(passages)")).fetchall())
            columns << column.value(QStringLiteral("name")).toString();
        if (!columns.contains(QStringLiteral("tokens")) || !columns.contains(QStringLiteral("title_tokens")))
            return false;
        const qint64 rows = lexical->execute(QStringLiteral("SELECT count(*) FROM passages")).fetchone()->value(0).toLongLong();
        // `allow_tail` is meant for a growing index, whose full-text rows are committed shortly
        // before the manifest counts them; fewer rows than counted are refused either way.
        if (allow_tail ? rows < expected_rows : rows != expected_rows)
            return false;
        // Comes last because it walks through the database. The argument 1 stops it at the first
        // problem, and a sound file gives the single row "ok".
        const std::optional<Row> check = lexical->execute(QStringLiteral("PRAGMA quick_check(1)")).fetchone();
        return check && check->value(0).toString().compare(QStringLiteral("ok"), Qt::CaseInsensitive) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace velmoran::semantic_search
