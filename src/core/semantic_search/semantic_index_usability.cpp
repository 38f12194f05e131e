/*
 * Decides whether a project has a semantic index that can be read, and hands out its manifest and
 * chunk records. A candidate directory goes through a contract check of its manifest and, where
 * passages are needed, a load of its chunks; the published directory is tried first and its
 * checkpoint second. Both steps keep their answers in one mutex-guarded memo, keyed to the device,
 * inode, size and modification time of the index files and to the manifest's bytes. File work
 * happens outside the lock, with the identity taken before and after it, so an answer is
 * remembered only if the files held still. The remaining functions work on loaded records: which
 * rows still match the project's live sources, and which neighbouring chunks surround a result.
 */
#include "core/semantic_search/semantic_index_usability.h"

#include "core/log.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_state.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QThread>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace velmoran::semantic_search {

namespace {

const QString NOT_ENABLED = QStringLiteral("Semantic search is not enabled for this project.");
const QString NO_USABLE_INDEX = QStringLiteral("No usable semantic index is available.");
const QString RESULT_INDEX_GONE = QStringLiteral("The semantic index used by this result is no longer available.");
const QString RESULT_ROW_GONE = QStringLiteral("The selected semantic result no longer exists.");
const QString USABILITY_INDEX_DAMAGED = QStringLiteral("The semantic index is missing or damaged.");

// A larger request is cut to this, so a context joins at most seven chunks: the result and three
// on either side.
constexpr int MAX_CONTEXT_RADIUS = 3;
// Check answers are small. Loaded indexes hold every chunk record, so they are bounded by their
// rows as well (the newest is always kept, however large).
constexpr qsizetype MAX_CHECK_ENTRIES = 64;
constexpr qsizetype MAX_LOAD_ENTRIES = 8;
constexpr std::size_t MAX_LOADED_ROWS = 300000;

const Logger& semantic_index_usability_log()
{
    static const Logger instance(QStringLiteral("core.semantic_search"));
    return instance;
}

// ---- identity of an index directory ------------------------------------------------------------

struct FileIdentity {
    // False, with the other fields zero, when the file could not be examined. Two absent files
    // therefore compare equal.
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtime_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The files a reader trusts; the mean vector is optional, its absence is part of the identity.
using DirectoryIdentity = std::array<FileIdentity, 5>;

// Any failure of stat counts as absence, whatever its reason. Links are followed, so the identity
// is that of the file they lead to.
FileIdentity identity_of(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // Seconds and nanoseconds are folded into one number: 5 s and 20 ns become 5000000020.
    return {true, quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1000000000LL + qint64(info.st_mtim.tv_nsec)};
}

// The order of the names matters: generation_of picks the data files by position, so a new or
// moved name must be matched there.
DirectoryIdentity identity_of_directory(const QString& directory)
{
    const QDir dir(directory);
    DirectoryIdentity identity;
    std::size_t i = 0;
    for (const char* name : {MANIFEST_FILE, CHUNKS_FILE, VECTORS_FILE, LEXICAL_FILE, VECTOR_MEAN_FILE})
        identity[i++] = identity_of(dir.filePath(QString::fromLatin1(name)));
    return identity;
}

// Empty when the file cannot be opened or read. A file of zero length still yields a value, which
// then fails to parse in the check.
std::optional<QByteArray> manifest_bytes(const QString& directory)
{
    QFile file(QDir(directory).filePath(QString::fromLatin1(MANIFEST_FILE)));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    // readAll gives back whatever it got before an error, so the error state is what tells a
    // partial manifest from a full one.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// ---- the memo ------------------------------------------------------------------------------------

struct CheckEntry {
    DirectoryIdentity identity;
    QByteArray manifest_bytes;
    std::shared_ptr<const Json> manifest;  // none when the check failed
    // The message to raise again on a later hit; it has meaning when the manifest pointer is null.
    QString failure;
    // Value of the memo's clock at the last use; the smallest value is evicted first.
    quint64 used = 0;
};

// Stored after a successful load, so both pointers are set. rows_held dereferences the records
// without a test and relies on that.
struct LoadEntry {
    DirectoryIdentity identity;
    QByteArray manifest_bytes;
    std::shared_ptr<const Json> manifest;
    std::shared_ptr<const std::vector<Json>> records;
    quint64 used = 0;
};

// The mutex covers both tables and the clock. It is held for lookups and inserts but not while
// files are read, so two threads may do the same check at once; the later insert then replaces the
// earlier one.
struct Memo {
    QMutex mutex;
    QHash<QString, CheckEntry> checks;
    QHash<QString, LoadEntry> loads;
    quint64 clock = 0;
};

Memo& memo()
{
    static Memo instance;
    return instance;
}

// Lets evict_oldest serve both tables. Check entries hold no chunk records, so the row limit does
// not affect them.
std::size_t rows_held(const QHash<QString, CheckEntry>&)
{
    return 0;
}

std::size_t rows_held(const QHash<QString, LoadEntry>& entries)
{
    std::size_t rows = 0;
    for (const LoadEntry& entry : entries)
        rows += entry.records->size();
    return rows;
}

// The caller holds the memo's mutex and has just stamped its new entry with the highest clock
// value, which is why that entry survives. Example for loads: entries of 150000, 100000 and 120000
// rows add up to 370000, above 300000, so the least recently used one goes and the sum is taken
// again.
template<typename Entry>
void evict_oldest(QHash<QString, Entry>& entries, qsizetype limit, std::size_t row_limit = SIZE_MAX)
{
    while (entries.size() > 1 && (entries.size() > limit || rows_held(entries) > row_limit)) {
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->used < oldest->used)
                oldest = it;
        }
        entries.erase(oldest);
    }
}

// A count written as a float is accepted and loses its fraction, 12.0 giving 12. A missing count,
// or one of another type such as the string "12", gives no value, which check_manifest treats like
// zero rows.
std::optional<qint64> chunk_count_of(const Json& manifest)
{
    const auto it = manifest.find("chunk_count");
    if (it == manifest.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float() && std::isfinite(it->get<double>()))
        return static_cast<qint64>(it->get<double>());
    return std::nullopt;
}

// What a reader may use of a directory whose manifest is `manifest`: the contract check against
// `revision`, and for a searchable index at least one row and a chunks file.
void check_manifest(const QString& directory, const Json& manifest, qint64 project_id, const QString& code,
                    const QString& revision, bool require_rows)
{
    // The contract comes first, so a caller that does not need rows still gets the full check of
    // the manifest against project, model and revision.
    _validate_index_contract(directory, manifest, project_id, code, revision);
    if (!require_rows)
        return;
    const auto count = chunk_count_of(manifest);
    if (!count || *count <= 0)
        throw SemanticSearchError(QStringLiteral("The semantic index holds no rows."));
    if (!QFileInfo(QDir(directory).filePath(QString::fromLatin1(CHUNKS_FILE))).isFile())
        throw SemanticSearchError(USABILITY_INDEX_DAMAGED);
}

// The manifest of a directory that passes the check, remembered while its files stay the same.
// Raises SemanticSearchError when it does not pass.
std::shared_ptr<const Json> checked_manifest(const QString& directory, qint64 project_id, const QString& code,
                                             const QString& revision, bool require_rows)
{
    // Everything the verdict depends on besides the files is in the key. The rows flag belongs
    // there because an index with no chunks can pass without it and fail with it.
    const QString key = QStringList{directory, QString::number(project_id), code, revision,
                                    require_rows ? QStringLiteral("rows") : QString()}
                            .join(QLatin1Char('\n'));
    // Taken before the manifest is read, so that a change at any later moment shows up in the
    // comparison after the check.
    const DirectoryIdentity before = identity_of_directory(directory);
    const std::optional<QByteArray> bytes = manifest_bytes(directory);
    if (!bytes)
        throw SemanticSearchError(USABILITY_INDEX_DAMAGED);
    {
        Memo& m = memo();
        QMutexLocker lock(&m.mutex);
        const auto it = m.checks.find(key);
        // The bytes are compared as well as the identity, which catches a manifest whose content
        // changed while its size and time stayed the same. A hit thus still costs one read of the
        // manifest.
        if (it != m.checks.end() && it->identity == before && it->manifest_bytes == *bytes) {
            it->used = ++m.clock;
            // Failures are remembered too, so a damaged index is not checked afresh on every
            // question; the stored message is raised again.
            if (!it->manifest)
                throw SemanticSearchError(it->failure);
            return it->manifest;
        }
    }

    CheckEntry entry;
    entry.identity = before;
    entry.manifest_bytes = *bytes;
    // A check that fails with its own message keeps it. Any other exception, a parse error for
    // instance, is reported as a damaged index.
    try {
        auto manifest = std::make_shared<const Json>(json::parse(*bytes));
        check_manifest(directory, *manifest, project_id, code, revision, require_rows);
        entry.manifest = std::move(manifest);
    } catch (const SemanticSearchError& failure) {
        entry.failure = failure.message();
    } catch (const std::exception&) {
        entry.failure = USABILITY_INDEX_DAMAGED;
    }
    // A directory that changed while it was checked is answered but not remembered.
    if (identity_of_directory(directory) == before) {
        Memo& m = memo();
        QMutexLocker lock(&m.mutex);
        entry.used = ++m.clock;
        m.checks.insert(key, entry);
        evict_oldest(m.checks, MAX_CHECK_ENTRIES);
    }
    if (!entry.manifest)
        throw SemanticSearchError(entry.failure);
    return entry.manifest;
}

// Manifest and records come from the same load and must be used together.
struct LoadedIndex {
    std::shared_ptr<const Json> manifest;
    std::shared_ptr<const std::vector<Json>> records;
    // The identity of the files they were read from; none when they changed meanwhile.
    std::optional<DirectoryIdentity> identity;
};

// Keyed by directory alone, since loading does not depend on project or model. No contract is
// checked here: callers compare the returned manifest with the one they checked.
LoadedIndex loaded_index(const QString& directory)
{
    const DirectoryIdentity before = identity_of_directory(directory);
    const std::optional<QByteArray> bytes = manifest_bytes(directory);
    // Unreadable bytes merely bypass the memo; the load below still runs and its outcome reaches
    // the caller.
    if (bytes) {
        Memo& m = memo();
        QMutexLocker lock(&m.mutex);
        const auto it = m.loads.find(directory);
        if (it != m.loads.end() && it->identity == before && it->manifest_bytes == *bytes) {
            it->used = ++m.clock;
            return {it->manifest, it->records, before};
        }
    }

    auto [manifest, records] = _load_index(directory);
    LoadedIndex loaded{std::make_shared<const Json>(std::move(manifest)),
                       std::make_shared<const std::vector<Json>>(std::move(records))};
    // Remembered only when the manifest that was loaded is the one whose bytes key the entry.
    bool same_manifest = false;
    // The manifest bytes and the load are separate steps, and the file may be replaced between
    // them. Comparing parsed values shows whether both saw the same manifest; storing a mismatch
    // would pair old bytes with new records.
    if (bytes) {
        try {
            same_manifest = json::parse(*bytes) == *loaded.manifest;
        } catch (const std::exception&) {
        }
    }
    const bool unchanged = identity_of_directory(directory) == before;
    if (unchanged)
        loaded.identity = before;
    if (same_manifest && unchanged) {
        Memo& m = memo();
        QMutexLocker lock(&m.mutex);
        m.loads.insert(directory, LoadEntry{before, *bytes, loaded.manifest, loaded.records, ++m.clock});
        evict_oldest(m.loads, MAX_LOAD_ENTRIES, MAX_LOADED_ROWS);
    }
    return loaded;
}

// ---- usable index ----------------------------------------------------------------------------

struct ProjectModel {
    QString code;
    QString revision;
};

// A missing or zero enabled flag and an empty model code are the same to callers: search is not
// enabled. A missing revision is passed on as an empty string.
ProjectModel enabled_model(qint64 project_id)
{
    const QVariantMap state = SemanticStateService::get_project_state(project_id);
    const QVariant enabled = state.value(QStringLiteral("enabled"));
    const QString code = state.value(QStringLiteral("model_code")).toString();
    if (enabled.isNull() || enabled.toLongLong() == 0 || code.isEmpty())
        throw SemanticSearchError(NOT_ENABLED);
    return {code, state.value(QStringLiteral("model_revision")).toString()};
}

struct UsableDirectory {
    QString model_code;
    QString directory;
    std::shared_ptr<const Json> manifest;
    std::shared_ptr<const std::vector<Json>> records;
    std::optional<DirectoryIdentity> identity;
};

// Positions 2, 3 and 4 of the identity fill slots 0 to 5 as device and inode pairs. Size and time
// are left out, so the generation follows replacement of a data file rather than edits within it.
// Without an identity the files stay unset, and such a generation does not count as current.
IndexGeneration generation_of(const QString& directory, const std::optional<DirectoryIdentity>& identity)
{
    IndexGeneration generation{directory, std::nullopt};
    if (identity) {
        // The data files are the last three of the identity.
        std::array<quint64, 6> files{};
        for (std::size_t i = 0; i < 3; ++i) {
            files[2 * i] = (*identity)[i + 2].device;
            files[2 * i + 1] = (*identity)[i + 2].inode;
        }
        generation.files = files;
    }
    return generation;
}

// The directory's rows under a manifest that passed the check. The chunks are loaded here too, so
// that an index whose chunk lines are damaged gives way to the next candidate.
UsableDirectory usable_candidate(qint64 project_id, const ProjectModel& model, const QString& directory)
{
    // The check comes before the load, so a directory that fails it does not cost the reading of
    // its chunks.
    const auto checked = checked_manifest(directory, project_id, model.code, model.revision, true);
    LoadedIndex loaded = loaded_index(directory);
    // Compares contents, not pointers: the two memo tables hold separately parsed manifests even
    // when nothing has changed.
    if (*loaded.manifest != *checked) {
        // A checkpoint grew (or the index was swapped) between the check and the load: the rows
        // loaded are trusted only under the manifest that was loaded with them.
        const ProjectModel again = enabled_model(project_id);
        check_manifest(directory, *loaded.manifest, project_id, again.code, again.revision, true);
    }
    return {model.code, directory, loaded.manifest, loaded.records, loaded.identity};
}

// usable_candidate without the chunk records: the contract check alone, which reads the manifest
// and the sizes of the data files (remembered while they stay the same), so that asking whether
// a project can be searched costs neither the time nor the memory of loading its passages.
void checked_candidate(qint64 project_id, const ProjectModel& model, const QString& directory)
{
    // The returned manifest is not needed; returning without an exception is the answer.
    checked_manifest(directory, project_id, model.code, model.revision, true);
}

// Calls the candidate on the published directory, then on its ".building" sibling, and returns the
// first result. A SemanticSearchError moves on to the next directory, while any other exception
// leaves at once. The candidate must therefore raise that type for an index that is merely
// unusable.
template<typename Candidate>
auto first_usable(qint64 project_id, Candidate&& candidate)
{
    // Stays outside the try block so that callers see the "not enabled" message instead of the
    // general one about no usable index.
    const ProjectModel model = enabled_model(project_id);
    QString published;
    try {
        published = SemanticStateService::index_path(project_id, model.code);
    } catch (const std::exception&) {
        throw SemanticSearchError(NO_USABLE_INDEX);
    }
    QString last_failure;
    for (const QString& directory : {published, SemanticIndexManager::_checkpoint_path(published)}) {
        try {
            return candidate(project_id, model, directory);
        } catch (const SemanticSearchError& failure) {
            last_failure = failure.message();
        }
    }
    semantic_index_usability_log().debug(QStringLiteral("No usable semantic index for project %1: %2")
                       .arg(QString::number(project_id), last_failure));
    throw SemanticSearchError(NO_USABLE_INDEX);
}

UsableDirectory usable_directory(qint64 project_id)
{
    return first_usable(project_id, usable_candidate);
}

// Atomic because checks may be counted from several threads at once.
std::atomic<qint64>& check_counter()
{
    static std::atomic<qint64> counter{0};
    return counter;
}

std::atomic<qint64>& main_thread_check_counter()
{
    static std::atomic<qint64> counter{0};
    return counter;
}

// Counts questions asked, including those answered from the memo. The main thread is the one the
// application object belongs to; with no application object, only the total rises.
void count_check()
{
    ++check_counter();
    const QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        ++main_thread_check_counter();
}

// The model of the first candidate that passes the contract check.
QString usable_model(qint64 project_id)
{
    count_check();
    return first_usable(project_id, [](qint64 id, const ProjectModel& model, const QString& directory) {
        checked_candidate(id, model, directory);
        return model.code;
    });
}

// A missing key becomes JSON null, so in comparisons a record without the field equals one that
// holds null there.
Json field(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? Json() : *it;
}

QString text_field(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? QString() : json::string_or(*it);
}

// A row's source key: "project_note", else its project source id in decimal, else empty.
QString row_key(const Json& record)
{
    if (text_field(record, "content_type") == QLatin1String("project_note"))
        return QStringLiteral("project_note");
    // The number 42, the float 42.0 and the text "42" all give the key "42", the same form that
    // _currently_valid_index_rows builds from project source ids.
    const Json id = field(record, "project_source_id");
    if (id.is_number_integer())
        return QString::number(id.get<qint64>());
    if (id.is_number_float() && std::isfinite(id.get<double>()))
        return QString::number(static_cast<qint64>(id.get<double>()));
    if (id.is_string()) {
        if (const auto number = text::parse_int(json::to_qstring(id.get<std::string>())))
            return QString::number(*number);
    }
    // The empty key matches no current source, so a row without a usable id is left out when rows
    // are filtered by hash.
    return {};
}

} // namespace

// Looks at the files again on each call, bypassing the memo. A generation recorded while the files
// were changing has no file identities and is reported as out of date.
bool index_generation_is_current(const IndexGeneration& generation)
{
    if (!generation.files)
        return false;
    return generation_of(generation.directory, identity_of_directory(generation.directory)).files == generation.files;
}

// Every exception counts as "no", database errors included, so callers cannot tell a disabled
// project from a failed query.
bool has_usable_index(qint64 project_id)
{
    try {
        usable_model(project_id);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<QString> usable_model_code(qint64 project_id)
{
    try {
        return usable_model(project_id);
    } catch (...) {
        return std::nullopt;
    }
}

// Asks about the published directory alone, not the checkpoint, and takes the revision from the
// model's specification. The project's enabled flag and chosen model play no part.
bool has_model_index(qint64 project_id, const QString& code)
{
    count_check();
    try {
        const QString directory = SemanticStateService::index_path(project_id, code);
        checked_manifest(directory, project_id, code, model_spec(code).revision, true);
        return true;
    } catch (...) {
        return false;
    }
}

// The chunks are loaded here as well, since readable records are part of being usable; this costs
// more than has_usable_index unless the memo has them.
UsableIndexMetadata _resolve_usable_index_metadata(qint64 project_id)
{
    UsableDirectory usable = usable_directory(project_id);
    return {usable.model_code, usable.directory, *usable.manifest};
}

UsableIndexManifest _resolve_usable_index_manifest(qint64 project_id)
{
    UsableDirectory usable = usable_directory(project_id);
    return {usable.model_code, usable.directory, usable.manifest};
}

// The generation lets a holder of these records ask later, through index_generation_is_current,
// whether the data files are still the same.
UsableIndex _resolve_usable_index(qint64 project_id)
{
    UsableDirectory usable = usable_directory(project_id);
    return {usable.model_code, usable.directory, *usable.manifest, usable.records,
            generation_of(usable.directory, usable.identity)};
}

// Returns positions in the records. A manifest without an object of source hashes gives nothing to
// compare, so every row is accepted; if the live signatures cannot be read, no row is.
QSet<qint64> _currently_valid_index_rows(qint64 project_id, const Json& manifest, const std::vector<Json>& records)
{
    QSet<qint64> rows;
    const auto hashes = manifest.find("source_hashes");
    if (hashes == manifest.end() || !hashes->is_object()) {
        rows.reserve(qsizetype(records.size()));
        for (std::size_t i = 0; i < records.size(); ++i)
            rows.insert(qint64(i));
        return rows;
    }

    QSet<QString> current;
    try {
        // The manifest's object keeps its keys in order and finds one by walking them all; keyed
        // once, the check of thousands of sources stays linear.
        std::unordered_map<std::string_view, const Json*> stored_hashes;
        // The views and pointers borrow from the manifest, which must stay unchanged while this
        // table is in use.
        stored_hashes.reserve(hashes->size());
        for (auto it = hashes->begin(); it != hashes->end(); ++it)
            stored_hashes.try_emplace(std::string_view(it.key()), &it.value());
        // A source the manifest does not name has no rows. The signatures are read for the whole
        // project at once: two queries per source cost more than the rest of loading the index.
        for (const auto& [id, signature] : SemanticIndexManager::_source_signatures(project_id)) {
            const std::string key = std::to_string(id);
            const auto found = stored_hashes.find(key);
            if (found == stored_hashes.end() || !found->second->is_string())
                continue;
            const Json* stored = found->second;
            // A source edited since it was indexed has a different signature, so its key stays out
            // of the set and all its rows drop out together.
            if (json::to_qstring(stored->get<std::string>()) == signature)
                current.insert(QString::fromStdString(key));
        }
        // The live note is read and hashed only if the manifest holds a hash for it.
        const auto note = hashes->find("project_note");
        if (note != hashes->end() && note->is_string()
            && json::to_qstring(note->get<std::string>())
                   == SemanticIndexManager::_project_note_hash(SemanticIndexManager::_project_note(project_id)))
            current.insert(QStringLiteral("project_note"));
    } catch (const std::exception& failure) {
        semantic_index_usability_log().exception(LogLevel::Warning,
                           QStringLiteral("Could not verify live semantic source signatures for project %1").arg(project_id),
                           failure);
        return {};
    }

    // With "42" in the set, a record of source 42 at position 5 adds row 5.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (current.contains(row_key(records[i])))
            rows.insert(qint64(i));
    }
    return rows;
}

// Without a model code the row is looked up in whichever index is usable now, checkpoint included.
// With one, only that model's published index will do, and any failure to check or load it becomes
// the message that the result's index is gone.
QString context_for_result(qint64 project_id, qint64 row_id, int radius, const std::optional<QString>& model_code)
{
    std::shared_ptr<const std::vector<Json>> records;
    if (!model_code) {
        records = _resolve_usable_index(project_id).records;
    } else {
        try {
            const QString directory = SemanticStateService::index_path(project_id, *model_code);
            const QString revision = model_spec(*model_code).revision;
            // Rows are not required, so an index that has become empty gets past this point and is
            // reported below as a missing row instead of a missing index.
            const auto checked = checked_manifest(directory, project_id, *model_code, revision, false);
            LoadedIndex loaded = loaded_index(directory);
            if (*loaded.manifest != *checked)
                check_manifest(directory, *loaded.manifest, project_id, *model_code, revision, false);
            records = loaded.records;
        } catch (const std::exception&) {
            throw SemanticSearchError(RESULT_INDEX_GONE);
        }
    }

    if (row_id < 0 || row_id >= qint64(records->size()))
        throw SemanticSearchError(RESULT_ROW_GONE);
    const Json& target = (*records)[std::size_t(row_id)];
    const Json source = field(target, "project_source_id");
    const Json page = field(target, "page_number");
    const Json type = field(target, "content_type");
    const QString paragraph = text_field(target, "paragraph_id");

    std::vector<qint64> neighbours;
    // The whole index is scanned, and positions are collected in rising order, which keeps the
    // joined text in the order of the records.
    for (std::size_t i = 0; i < records->size(); ++i) {
        const Json& record = (*records)[i];
        if (field(record, "project_source_id") != source || field(record, "page_number") != page
            || field(record, "content_type") != type)
            continue;
        // The paragraph narrows the group only if the target names one; otherwise all chunks of
        // the same source, page and content type qualify.
        if (!paragraph.isEmpty() && text_field(record, "paragraph_id") != paragraph)
            continue;
        neighbours.push_back(qint64(i));
    }
    const auto position = std::find(neighbours.begin(), neighbours.end(), row_id);
    if (position == neighbours.end())
        return text_field(target, "chunk_text");

    // The window counts places in the group, not row numbers. For neighbours 10, 11, 14, 15 with
    // row 14 and radius 1, the index is 2 and the window runs from 1 to 3, giving rows 11, 14 and
    // 15. A negative radius becomes 0 and leaves the target alone.
    const qint64 r = std::clamp(radius, 0, MAX_CONTEXT_RADIUS);
    const qint64 index = qint64(position - neighbours.begin());
    const qint64 first = std::max<qint64>(0, index - r);
    const qint64 last = std::min<qint64>(qint64(neighbours.size()) - 1, index + r);
    QStringList texts;
    for (qint64 i = first; i <= last; ++i)
        texts << text_field((*records)[std::size_t(neighbours[std::size_t(i)])], "chunk_text");
    return _merge_context_chunks(texts);
}

// A running total for the life of the process; clearing the memo does not reset it.
qint64 usability_checks()
{
    return check_counter().load();
}

qint64 usability_checks_on_main_thread()
{
    return main_thread_check_counter().load();
}

// Results already handed out stay valid, because their shared pointers keep the manifest and
// records alive.
void clear_index_usability_memo()
{
    Memo& m = memo();
    QMutexLocker lock(&m.mutex);
    m.checks.clear();
    m.loads.clear();
}

} // namespace velmoran::semantic_search
