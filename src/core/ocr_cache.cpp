/*
 * Caches OCR language choices, word boxes and page texts in memory, and the words and texts on
 * disk as gzipped JSON files with a manifest. Keys carry the source's path, size and modification
 * time, so an edited source misses its old entries. Disk work goes through one lock: a payload is
 * saved or loaded, the manifest is read and checked against the folder when due, the entry is
 * updated, the oldest payloads are pruned, and the manifest is written back. The disk helpers
 * expect their caller to hold that lock. The memory caches and the reconcile records have their
 * own mutexes, taken inside the disk lock and never around it.
 */
#include "core/ocr_cache.h"

#include "app_paths.h"
#include "core/log.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace velmoran {

using json::Json;

namespace ocr_cache {

namespace {

const Logger ocr_cache_log(QStringLiteral("core.ocr_cache"));

// The folder is compared with its manifest at least this often while in use: 300000 ms is five
// minutes.
constexpr qint64 RECONCILE_INTERVAL_MS = 300000;
// Temporaries younger than an hour are kept, as another process may still be writing them.
constexpr double STALE_TEMPORARY_SECONDS = 3600;
constexpr int RECONCILE_RECORD_LIMIT = 32;
// Counts decompressed bytes, not bytes of the file.
constexpr int HEAD_BYTES = 2048;

// ---- clocks ----

std::mutex& clock_lock()
{
    static std::mutex m;
    return m;
}

// Guarded by clock_lock. An unset function means the real clock is used.
Clocks& clocks()
{
    static Clocks c;
    return c;
}

double wall_seconds()
{
    // The function is copied under the lock and called after it is released, so a replacement
    // clock may itself call set_clocks without a deadlock.
    std::function<double()> f;
    {
        std::lock_guard lock(clock_lock());
        f = clocks().wall_seconds;
    }
    if (f)
        return f();
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Used for intervals only. It does not jump when the system time is changed, but its values mean
// nothing outside the running system and must not be stored in the manifest.
qint64 monotonic_ms()
{
    std::function<qint64()> f;
    {
        std::lock_guard lock(clock_lock());
        f = clocks().monotonic_ms;
    }
    if (f)
        return f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- file facts ----

struct FileFacts {
    qint64 size = 0;
    qint64 mtime_ns = 0;
    qint64 atime_ns = 0;
    bool regular = false;
};

// Describes a link itself instead of its target, so a link is never `regular` here. Code that
// lists or deletes files in the cache folder relies on this.
std::optional<FileFacts> lstat_facts(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    FileFacts f;
    f.size = static_cast<qint64>(st.st_size);
    // Seconds and nanoseconds are joined into one number, so two edits within the same second
    // still give different stamps where the file system records them.
    f.mtime_ns = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    f.atime_ns = static_cast<qint64>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec;
    f.regular = S_ISREG(st.st_mode);
    return f;
}

// Follows links, unlike lstat_facts, so a source or manifest reached through a link reports the
// size and time of the real file.
std::optional<FileFacts> stat_facts(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    FileFacts f;
    f.size = static_cast<qint64>(st.st_size);
    f.mtime_ns = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    f.atime_ns = static_cast<qint64>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec;
    f.regular = S_ISREG(st.st_mode);
    return f;
}

bool remove_file(const QString& path)
{
    // A file that is already gone counts as removed, which lets callers delete without looking
    // first.
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The process id and a fresh UUID keep two writers from sharing a temporary file. The .tmp ending
// is what delete_stale_temporaries looks for after an interrupted write.
QString unique_suffix()
{
    return QStringLiteral(".%1.%2.tmp").arg(QCoreApplication::applicationPid()).arg(QUuid::createUuid().toString(QUuid::Id128));
}

// ---- gzip ----

QByteArray gzip(const QByteArray& data)
{
    z_stream zs {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw IoError(QStringLiteral("gzip initialisation failed"));
    QByteArray out;
    // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can complete
    // the stream; any result other than Z_STREAM_END is an error.
    out.resize(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The count is read before deflateEnd releases the stream. The stream is then ended before the
    // result is tested, so the throw below leaks nothing.
    const auto written = static_cast<qsizetype>(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw IoError(QStringLiteral("gzip compression failed"));
    out.resize(written);
    return out;
}

// Decompresses at most `limit` bytes (all when negative); throws on a damaged stream.
QByteArray gunzip(const QByteArray& data, qsizetype limit = -1)
{
    z_stream zs {};
    // Adding 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK)
        throw IoError(QStringLiteral("gzip initialisation failed"));
    QByteArray out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw IoError(QStringLiteral("damaged gzip stream"));
        }
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - zs.avail_out));
        // The limit is tested before truncation, so a cut-off input is accepted as long as it
        // yields enough bytes. A first round of 16384 bytes with a limit of 2048 is cut to 2048
        // and ends the loop.
        if (limit >= 0 && out.size() >= limit) {
            out.truncate(limit);
            break;
        }
        // All input is used and the output buffer was not filled, so zlib has nothing left to
        // deliver although the stream has not ended. With a full buffer more output may be
        // pending, and the loop goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw IoError(QStringLiteral("truncated gzip stream"));
        }
    }
    inflateEnd(&zs);
    return out;
}

// ---- memory caches ----

template <class Key, class Value>
class LruCache {
public:
    // The list runs from least to most recently used, and the index maps an id to its list
    // position. List iterators survive splicing and the removal of other items, which keeps the
    // index valid. Every change must update both under the mutex.
    explicit LruCache(int limit) : _limit(limit) {}

    std::optional<Value> get(const QString& id)
    {
        std::lock_guard lock(_mutex);
        const auto found = _index.constFind(id);
        if (found == _index.constEnd())
            return std::nullopt;
        // Moves the item to the recent end without copying it; the stored iterator still points at
        // it.
        _items.splice(_items.end(), _items, *found);
        // The value is returned as a copy, so a later eviction on another thread cannot pull it
        // away from the caller.
        return (*found)->value;
    }

    void put(const QString& id, const Key& key, const Value& value)
    {
        std::lock_guard lock(_mutex);
        // An existing entry is removed first. Otherwise the list would hold two items with one id,
        // and evicting the older would drop the index entry of the newer.
        if (const auto found = _index.constFind(id); found != _index.constEnd()) {
            _items.erase(*found);
            _index.remove(id);
        }
        _items.push_back({id, key, value});
        _index.insert(id, std::prev(_items.end()));
        // With a limit of 3 and items a, b, c, adding d drops a. The index entry goes first,
        // because the id is read from the item about to be destroyed.
        while (static_cast<int>(_items.size()) > _limit) {
            _index.remove(_items.front().id);
            _items.pop_front();
        }
    }

    // The most recently used entry whose key passes `match`, marked as used.
    template <class Match>
    std::optional<Value> find_recent(const Match& match)
    {
        std::lock_guard lock(_mutex);
        // Walks back from the newest item, so the first match is the most recent one. This is a
        // linear search, and `match` runs with the mutex held, so it must not call back into the
        // same cache.
        for (auto it = _items.end(); it != _items.begin();) {
            --it;
            if (match(it->key)) {
                _items.splice(_items.end(), _items, it);
                return it->value;
            }
        }
        return std::nullopt;
    }

    template <class Match>
    void remove_if(const Match& match)
    {
        std::lock_guard lock(_mutex);
        for (auto it = _items.begin(); it != _items.end();) {
            if (match(it->key)) {
                _index.remove(it->id);
                // erase returns the next item, so the walk goes on without using the iterator that
                // was just invalidated.
                it = _items.erase(it);
            } else {
                ++it;
            }
        }
    }

    void clear()
    {
        std::lock_guard lock(_mutex);
        _items.clear();
        _index.clear();
    }

private:
    struct Item {
        QString id;
        Key key;
        Value value;
    };
    // The mutex guards both containers; the limit is set once by the constructor.
    int _limit;
    std::mutex _mutex;
    std::list<Item> _items;
    QHash<QString, typename std::list<Item>::iterator> _index;
};

// Created on first use and shared by all threads; the cache does its own locking.
LruCache<LangKey, OCRLanguageSelection>& lang_cache()
{
    static LruCache<LangKey, OCRLanguageSelection> cache(LANG_CACHE_LIMIT);
    return cache;
}

LruCache<WordKey, PageOCRResult>& word_cache()
{
    static LruCache<WordKey, PageOCRResult> cache(WORD_CACHE_LIMIT);
    return cache;
}

LruCache<TextKey, PageOCRResult>& text_cache()
{
    static LruCache<TextKey, PageOCRResult> cache(TEXT_CACHE_LIMIT);
    return cache;
}

// Separates the parts of a memory id. Without it path "a1" with size 23 and path "a12" with size 3
// would run together into the same text.
const QChar SEP(0x1f);

QString id_of(const LangKey& k)
{
    return QStringList{k.path, QString::number(k.size), QString::number(k.mtime_ns), QString::number(k.page)}.join(SEP);
}

// Always writes two digits, so 2 and 2.0 both read "2.00". Keys made by word_key are already
// rounded to two places, so no further detail is lost here.
QString two_decimals(double v)
{
    return QString::number(v, 'f', 2);
}

QString id_of(const WordKey& k)
{
    return QStringList{k.path, QString::number(k.size), QString::number(k.mtime_ns), QString::number(k.page),
                       two_decimals(k.scale), two_decimals(k.min_confidence), k.profile}
        .join(SEP);
}

// The one description of a text key, used both for the memory id and, hashed, for the file name.
// Changing the order, the types or the version changes every file name, and payloads saved earlier
// are no longer found.
Json text_key_array(const TextKey& k)
{
    return Json::array({"text", json::to_utf8(k.path), k.size, k.mtime_ns, k.page, k.scale, json::to_utf8(k.profile),
                        json::to_utf8(k.language), json::to_utf8(k.signature), TEXT_CACHE_VERSION});
}

QString id_of(const TextKey& k)
{
    return QString::fromUtf8(json::dump_bytes(text_key_array(k), json::DumpOptions::compact()));
}

// ---- disk-cache lock and reconcile records ----

std::recursive_mutex& disk_lock()
{
    // Recursive, so a function that holds the lock may call another that takes it.
    static std::recursive_mutex m;
    return m;
}

// What was known of a folder's manifest when it was last reconciled or written by this process. A
// size and time of -1 mean there was no manifest file.
struct ReconcileRecord {
    qint64 reconciled_ms = 0;
    qint64 manifest_size = -1;
    qint64 manifest_mtime_ns = -1;
};

// Has its own mutex because clear_ocr_analysis_cache empties the records without holding the disk
// lock.
struct ReconcileRecords {
    std::mutex mutex;
    QHash<QString, ReconcileRecord> records;
};

ReconcileRecords& reconcile_records()
{
    static ReconcileRecords r;
    return r;
}

QString folder_id(const QString& root)
{
    // Different spellings of one folder, such as a link and its target, share a record this way.
    return normalize_source_path(root);
}

// ---- payload JSON ----

Json summary_json(const ConfidenceSummary& summary)
{
    Json object = Json::object();
    for (const auto& [name, value] : summary)
        object[json::to_utf8(name)] = value;
    return object;
}

Json strings_json(const QStringList& list)
{
    Json array = Json::array();
    for (const QString& s : list)
        array.push_back(json::to_utf8(s));
    return array;
}

QStringList strings_from(const Json& value)
{
    QStringList out;
    if (value.is_array())
        for (const Json& item : value)
            if (item.is_string())
                out << json::to_qstring(item.get<std::string>());
    return out;
}

ConfidenceSummary summary_from(const Json& value)
{
    ConfidenceSummary out;
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.value().is_number())
                out.emplace_back(json::to_qstring(it.key()), it.value().get<double>());
    return out;
}

Json payload_json(const QString& digest, int version, const PageOCRResult& r, bool text)
{
    // head_is_valid looks for source_digest and cache_version in the first HEAD_BYTES of the
    // decompressed text. Both must therefore stay ahead of the long text or word list when the
    // object is dumped.
    Json p = Json::object();
    p["source_digest"] = json::to_utf8(digest);
    p["cache_version"] = version;
    p["lang_string"] = json::to_utf8(r.lang_string);
    p["detected_scripts"] = strings_json(r.detected_scripts);
    p["confidence_summary"] = summary_json(r.confidence_summary);
    p["fallback_used"] = r.fallback_used;
    p["selected_models"] = strings_json(r.selected_models);
    // A payload holds either the text or the word boxes, never both; the file name's "text-"
    // prefix tells which.
    if (text) {
        p["ocr_text"] = json::to_utf8(r.ocr_text);
    } else {
        Json words = Json::array();
        for (const OCRWordBox& w : r.words) {
            Json o = Json::object();
            o["x0"] = w.x0;
            o["y0"] = w.y0;
            o["x1"] = w.x1;
            o["y1"] = w.y1;
            o["token"] = json::to_utf8(w.token);
            o["block"] = w.block;
            o["line"] = w.line;
            o["word"] = w.word;
            o["confidence"] = w.confidence;
            words.push_back(std::move(o));
        }
        p["words"] = std::move(words);
    }
    return p;
}

double number_or(const Json& v, double fallback)
{
    return v.is_number() ? v.get<double>() : fallback;
}

qint64 integer_or(const Json& v, qint64 fallback)
{
    if (v.is_number_integer())
        return v.get<qint64>();
    if (v.is_number_float())
        return static_cast<qint64>(v.get<double>());
    // Floats are cut toward zero (3.7 gives 3); anything that is not a number gives the fallback.
    return fallback;
}

PageOCRResult result_from_payload(const Json& p, bool text)
{
    // Expects an object that load_payload has checked: for word payloads `words` must exist and be
    // an array. Other fields may be missing or of the wrong type and then take a default.
    PageOCRResult r;
    r.lang_string = json::string_or(p.value("lang_string", Json()));
    r.detected_scripts = strings_from(p.value("detected_scripts", Json()));
    r.confidence_summary = summary_from(p.value("confidence_summary", Json()));
    const Json fallback = p.value("fallback_used", Json());
    // When the flag is missing or not a boolean, the result is marked as a fallback rather than as
    // a regular one.
    r.fallback_used = fallback.is_boolean() ? fallback.get<bool>() : true;
    r.selected_models = strings_from(p.value("selected_models", Json()));
    if (text) {
        r.ocr_text = json::string_or(p.value("ocr_text", Json()));
    } else {
        for (const Json& o : p["words"]) {
            if (!o.is_object())
                continue;
            OCRWordBox w;
            w.x0 = number_or(o.value("x0", Json()), 0);
            w.y0 = number_or(o.value("y0", Json()), 0);
            w.x1 = number_or(o.value("x1", Json()), 0);
            w.y1 = number_or(o.value("y1", Json()), 0);
            w.token = json::string_or(o.value("token", Json()));
            w.block = integer_or(o.value("block", Json()), 0);
            w.line = integer_or(o.value("line", Json()), 0);
            w.word = integer_or(o.value("word", Json()), 0);
            w.confidence = number_or(o.value("confidence", Json()), 0);
            // A box without a token carries no word, so it is dropped instead of being passed on
            // with an empty text.
            if (!w.token.isEmpty())
                r.words.push_back(std::move(w));
        }
    }
    return r;
}

// ---- manifest ----

const QRegularExpression& payload_name_pattern()
{
    // The first hash is that of the source path, the second that of the whole key. The anchors \A
    // and \z demand a match of the entire name, so a name with a slash or a trailing newline is
    // refused and a name from the manifest stays inside the cache folder when joined to it.
    static const QRegularExpression re(QStringLiteral("\\A(text-)?[0-9a-f]{64}-[0-9a-f]{64}\\.json\\.gz\\z"));
    return re;
}

bool valid_payload_name(const QString& name)
{
    return payload_name_pattern().match(name).hasMatch();
}

std::optional<QString> valid_digest(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    static const QRegularExpression re(QStringLiteral("\\Asha256:[0-9a-f]{64}\\z"));
    // Blanks and upper case are tolerated and the cleaned form is returned, so callers can compare
    // digests with a plain ==.
    const QString digest = text::casefold(text::strip(json::to_qstring(value.get<std::string>())));
    if (!re.match(digest).hasMatch())
        return std::nullopt;
    return digest;
}

std::optional<qint64> non_negative_integer(const Json& value)
{
    // Tested first because the JSON library also reports unsigned numbers as integers.
    if (value.is_number_unsigned())
        return static_cast<qint64>(value.get<quint64>());
    if (value.is_number_integer()) {
        const qint64 v = value.get<qint64>();
        return v >= 0 ? std::optional<qint64>(v) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Accepts 12.0 but not 12.5, nor infinity or NaN.
        if (std::isfinite(v) && v >= 0 && std::floor(v) == v)
            return static_cast<qint64>(v);
    }
    return std::nullopt;
}

// `total` is the sum of the entries' sizes in bytes and has to be changed along with them. `valid`
// says whether the manifest file could be used as it was read.
struct ManifestState {
    Json entries = Json::object();
    qint64 total = 0;
    bool valid = false;
};

QString manifest_path(const QString& root)
{
    return QDir(root).filePath(QStringLiteral("manifest.json"));
}

ManifestState parse_manifest(const QString& root)
{
    // All or nothing: one malformed entry, a different version or a parse error leaves the state
    // empty and not valid. That costs only a rebuild, since read_state then derives the entries
    // from the payload files.
    ManifestState state;
    const QString path = manifest_path(root);
    const auto facts = stat_facts(path);
    if (!facts || !facts->regular)
        return state;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return state;
        const Json doc = json::parse(file.readAll());
        if (!doc.is_object())
            return state;
        const Json version = doc.value("version", Json());
        if (!version.is_number_integer() || version.get<qint64>() != 3)
            return state;
        qint64 total = 0;
        if (doc.contains("total_size")) {
            const auto t = non_negative_integer(doc["total_size"]);
            if (!t)
                return state;
            total = *t;
        }
        const Json entries = doc.value("entries", Json());
        if (!entries.is_object())
            return state;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const QString name = json::to_qstring(it.key());
            const Json& e = it.value();
            if (!valid_payload_name(name) || !e.is_object())
                return state;
            // The entry repeats its own key as `path`; a mismatch marks the manifest as damaged.
            const Json p = e.value("path", Json());
            if (!p.is_string() || json::to_qstring(p.get<std::string>()) != name)
                return state;
            if (!valid_digest(e.value("source_digest", Json())) || !non_negative_integer(e.value("size", Json()))
                || !non_negative_integer(e.value("atime", Json())))
                return state;
        }
        // Assigned only after every entry has passed, so an early return above never hands out
        // half a manifest.
        state.entries = entries;
        state.total = total;
        state.valid = true;
    } catch (const std::exception&) {
        state = ManifestState{};
    }
    return state;
}

bool head_is_valid(const QString& file, const QString& name)
{
    try {
        // Decides from the first bytes alone whether a payload belongs to its name and to the
        // current cache version, so rebuilding a manifest need not unpack whole files.
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        // A gzip stream of 2048 bytes of output needs far less input; read a bounded prefix.
        const QByteArray head = gunzip(f.read(1 << 20), HEAD_BYTES);
        const QString text = QString::fromUtf8(head);
        const bool is_text = name.startsWith(QLatin1String("text-"));
        // The "text-" prefix takes 5 characters; the 64 after it are the hash of the source path,
        // which the payload must repeat as its digest. The search text has no blanks, so it fits
        // only compactly dumped JSON.
        const QString hex = name.mid(is_text ? 5 : 0, 64);
        const QString digest_member = QStringLiteral("\"source_digest\":\"sha256:") + hex + QLatin1Char('"');
        const QString version_member = QStringLiteral("\"cache_version\":") + QString::number(is_text ? TEXT_CACHE_VERSION : WORD_CACHE_VERSION);
        if (!text.contains(digest_member))
            return false;
        // The character after the number must end the value. With version 3, a payload of version
        // 31 also contains the search text, but a 1 follows where a comma or brace is required.
        // The search then goes on behind that spot.
        for (qsizetype at = text.indexOf(version_member); at >= 0; at = text.indexOf(version_member, at + 1)) {
            const qsizetype after = at + version_member.size();
            if (after < text.size() && (text.at(after) == QLatin1Char(',') || text.at(after) == QLatin1Char('}')))
                return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void delete_stale_temporaries(const QString& root)
{
    const QDir dir(root);
    // Wall time, since it is compared with file times.
    const double now = wall_seconds();
    // Hidden files must be listed, as the temporaries written here start with a dot.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.endsWith(QLatin1String(".tmp")) && !name.endsWith(QLatin1String(".part")))
            continue;
        const QString path = dir.filePath(name);
        const auto facts = lstat_facts(path);
        // Links and special files are left alone, even with a matching name.
        if (!facts || !facts->regular)
            continue;
        if (now - static_cast<double>(facts->mtime_ns) / 1e9 >= STALE_TEMPORARY_SECONDS)
            remove_file(path);
    }
}

Json reconcile(const QString& root, const ManifestState& old, bool trust)
{
    // Rebuilds the entries from the files really present. Files missing from the old manifest are
    // adopted, and entries without a file disappear. With `trust`, an old entry spares its file
    // the check of the head and keeps its access time; sizes are taken from the files in either
    // case.
    QDir().mkpath(root);
    delete_stale_temporaries(root);
    Json entries = Json::object();
    const QDir dir(root);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (!name.endsWith(QLatin1String(".json.gz")))
            continue;
        const QString path = dir.filePath(name);
        // Anything ending in .json.gz whose name does not fit the pattern is deleted, so other
        // files with that ending must not be kept in this folder.
        if (!valid_payload_name(name)) {
            remove_file(path);
            continue;
        }
        const auto facts = lstat_facts(path);
        // Links are neither listed nor deleted.
        if (!facts || !facts->regular)
            continue;
        // Whole seconds, as in the manifest: 5900000000 ns gives 5. The later of the two times is
        // used because many systems update access times rarely or not at all.
        const qint64 fallback_time = std::max(facts->atime_ns, facts->mtime_ns) / 1000000000LL;
        const std::string key = json::to_utf8(name);
        const Json* known = trust && old.entries.contains(key) ? &old.entries[key] : nullptr;
        std::optional<QString> digest = known ? valid_digest(known->value("source_digest", Json())) : std::nullopt;
        if (!digest) {
            if (!head_is_valid(path, name)) {
                remove_file(path);
                continue;
            }
            const bool is_text = name.startsWith(QLatin1String("text-"));
            // The head check has shown that the payload's digest equals the hash in the name, so
            // it can be taken from there.
            digest = QStringLiteral("sha256:") + name.mid(is_text ? 5 : 0, 64);
        }
        qint64 atime = 0;
        if (known)
            atime = non_negative_integer(known->value("atime", Json())).value_or(0);
        Json e = Json::object();
        e["path"] = key;
        e["size"] = facts->size;
        e["atime"] = atime > 0 ? atime : fallback_time;
        e["source_digest"] = json::to_utf8(*digest);
        entries[key] = std::move(e);
    }
    return entries;
}

bool write_manifest(const QString& root, const ManifestState& state)
{
    Json doc = Json::object();
    doc["version"] = 3;
    doc["total_size"] = std::max<qint64>(0, state.total);
    doc["entries"] = state.entries;
    const QString target = manifest_path(root);
    // Written beside its target, because rename replaces a file in one step only within one file
    // system. A reader sees the old manifest or the new one, never a partial file.
    const QString temporary = QDir(root).filePath(QStringLiteral(".manifest") + unique_suffix());
    {
        // The block ends before the rename, so the file is flushed and closed by then.
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            remove_file(temporary);
            return false;
        }
        const QByteArray bytes = json::dump_bytes(doc, json::DumpOptions::compact());
        if (file.write(bytes) != bytes.size()) {
            file.close();
            remove_file(temporary);
            return false;
        }
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        remove_file(temporary);
        return false;
    }
    // Notes the size and time of the manifest just written. Otherwise the next read_state would
    // take this write for a change by another process and reconcile the folder again. Without a
    // record nothing is added, and the next read reconciles anyway.
    if (const auto facts = stat_facts(target)) {
        ReconcileRecords& r = reconcile_records();
        std::lock_guard lock(r.mutex);
        const auto found = r.records.find(folder_id(root));
        if (found != r.records.end()) {
            found->manifest_size = facts->size;
            found->manifest_mtime_ns = facts->mtime_ns;
        }
    }
    return true;
}

void set_entry(ManifestState& state, const QString& name, qint64 size, std::optional<qint64> atime, const QString& digest)
{
    // Adds or replaces an entry and adjusts the total by the difference: with a total of 1000, an
    // old size of 300 and a new one of 500, it becomes 1200. Without an `atime` the entry is
    // stamped with the current time, which makes it the last to be pruned.
    const std::string key = json::to_utf8(name);
    qint64 old_size = 0;
    if (state.entries.contains(key) && state.entries[key].is_object())
        old_size = non_negative_integer(state.entries[key].value("size", Json())).value_or(0);
    size = std::max<qint64>(0, size);
    Json e = Json::object();
    e["path"] = key;
    e["size"] = size;
    e["atime"] = std::max<qint64>(0, atime.value_or(static_cast<qint64>(std::floor(wall_seconds()))));
    e["source_digest"] = json::to_utf8(digest);
    state.entries[key] = std::move(e);
    state.total = std::max<qint64>(0, state.total + size - old_size);
}

bool remove_entry(ManifestState& state, const QString& name)
{
    // Changes only the manifest state; deleting the payload file is up to the caller.
    const std::string key = json::to_utf8(name);
    if (!state.entries.contains(key))
        return false;
    const qint64 size = state.entries[key].is_object()
                            ? non_negative_integer(state.entries[key].value("size", Json())).value_or(0)
                            : 0;
    state.entries.erase(key);
    state.total = std::max<qint64>(0, state.total - size);
    return true;
}

// Returns whether anything was removed.
bool prune(const QString& root, ManifestState& state)
{
    qint64 total = state.total;
    if (total <= DISK_LIMIT_BYTES) {
        state.total = std::max<qint64>(0, total);
        return false;
    }
    struct Candidate {
        std::string name;
        qint64 atime;
        qint64 size;
    };
    // Names are copied here because entries are erased from the state while this list is walked.
    std::vector<Candidate> order;
    Json kept = Json::object();
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
        if (!it.value().is_object())
            continue;
        kept[it.key()] = it.value();
        order.push_back({it.key(), non_negative_integer(it.value().value("atime", Json())).value_or(0),
                         non_negative_integer(it.value().value("size", Json())).value_or(0)});
    }
    const bool dropped_malformed = kept.size() != state.entries.size();
    state.entries = std::move(kept);
    // Least recently used first. Access times are whole seconds, so ties are common; the stable
    // sort keeps those in manifest order.
    std::stable_sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) { return a.atime < b.atime; });
    bool removed = dropped_malformed;
    // Stops as soon as the total fits. With a limit of 100 and sizes 40, 50 and 30 from oldest to
    // newest, the total of 120 drops to 80 after the first removal, and the other two stay.
    for (const Candidate& c : order) {
        if (total <= DISK_LIMIT_BYTES)
            break;
        const QString name = json::to_qstring(c.name);
        if (valid_payload_name(name)) {
            const QString path = QDir(root).filePath(name);
            // A file that cannot be deleted keeps its entry, since it still takes up space. A file
            // that is already gone just loses its entry.
            if (lstat_facts(path) && !remove_file(path))
                continue;
        }
        total -= c.size;
        state.entries.erase(c.name);
        removed = true;
    }
    state.total = std::max<qint64>(0, total);
    return removed;
}

// The manifest of `root`, reconciled when due; with `do_prune` pruned and written when it changed.
ManifestState read_state(const QString& root, bool do_prune)
{
    if (!QDir().mkpath(root))
        ocr_cache_log.debug(QStringLiteral("OCR disk cache directory is not writable: %1").arg(root));
    ManifestState state = parse_manifest(root);
    // Computed after mkpath, because the folder must exist before its links can be resolved; the
    // id would otherwise differ between the first call and later ones.
    const QString id = folder_id(root);
    const auto facts = stat_facts(manifest_path(root));
    const qint64 now = monotonic_ms();
    // A reconcile is due when the manifest is unusable, when this process has not seen the folder
    // yet, when the manifest's size or time differs from the one noted last (another process wrote
    // it), or when the interval has passed.
    bool due = !state.valid;
    {
        ReconcileRecords& r = reconcile_records();
        std::lock_guard lock(r.mutex);
        const auto found = r.records.constFind(id);
        if (found == r.records.constEnd())
            due = true;
        else if (!facts || facts->size != found->manifest_size || facts->mtime_ns != found->manifest_mtime_ns)
            due = true;
        else if (now - found->reconciled_ms >= RECONCILE_INTERVAL_MS)
            due = true;
    }
    bool reconciled = false;
    if (due) {
        // An invalid manifest is not trusted, so the head of every payload is checked.
        state.entries = reconcile(root, state, state.valid);
        // Summed afresh from the file sizes, which also corrects a total_size in the manifest that
        // had drifted.
        qint64 total = 0;
        for (const Json& e : state.entries)
            total += non_negative_integer(e.value("size", Json())).value_or(0);
        state.total = total;
        reconciled = true;
        const auto after = stat_facts(manifest_path(root));
        ReconcileRecords& r = reconcile_records();
        std::lock_guard lock(r.mutex);
        // Stamped with the manifest as it is now; write_manifest updates the stamp if the state is
        // saved afterwards.
        r.records.insert(id, {now, after ? after->size : -1, after ? after->mtime_ns : -1});
        // Keeps the records of at most 32 folders. A dropped folder costs one extra reconcile when
        // it is used again.
        while (r.records.size() > RECONCILE_RECORD_LIMIT) {
            auto oldest = r.records.begin();
            for (auto it = r.records.begin(); it != r.records.end(); ++it)
                if (it->reconciled_ms < oldest->reconciled_ms)
                    oldest = it;
            r.records.erase(oldest);
        }
    }
    state.total = std::max<qint64>(0, state.total);
    // save_payload and load_payload pass false, because they still have an entry to change and
    // then prune and write the manifest themselves.
    if (do_prune) {
        const bool pruned = prune(root, state);
        // Pruning deleted payload files; the manifest must stop listing them.
        if (!state.valid || reconciled || pruned)
            write_manifest(root, state);
    }
    return state;
}

QString payload_path(const QString& root, const QString& name)
{
    return QDir(root).filePath(name);
}

void save_payload(const QString& root, const QString& name, const QString& digest, const Json& payload)
{
    QDir().mkpath(root);
    const QString target = payload_path(root, name);
    // The leading dot and the .tmp ending keep an unfinished file out of reconcile, which looks
    // only at names ending in .json.gz.
    const QString temporary = QDir(root).filePath(QLatin1Char('.') + name + unique_suffix());
    try {
        const QByteArray bytes = gzip(json::dump_bytes(payload, json::DumpOptions::compact()));
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            throw IoError(QStringLiteral("cannot write %1").arg(temporary));
        // Closed before the rename, so buffered data reaches the file before it gets its final
        // name.
        file.close();
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
            throw IoError(QStringLiteral("cannot rename %1").arg(temporary));
    } catch (const std::exception& e) {
        remove_file(temporary);
        // A failed save is only logged, since the cache merely saves work; the caller is not told.
        ocr_cache_log.debug(QStringLiteral("OCR cache payload not written: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    // The payload is in place before the manifest names it. If the process stops in between, a
    // later reconcile adopts the file. If this call already reconciles and lists it, set_entry
    // sees equal old and new sizes and the total is not counted twice.
    ManifestState state = read_state(root, false);
    const auto facts = stat_facts(target);
    set_entry(state, name, facts ? facts->size : 0, std::nullopt, digest);
    prune(root, state);
    write_manifest(root, state);
}

std::optional<PageOCRResult> load_payload(const QString& root, const QString& name, const QString& digest, bool text)
{
    const QString path = payload_path(root, name);
    // A missing file is an ordinary miss and returns before the manifest is read or written.
    const auto facts = stat_facts(path);
    if (!facts)
        return std::nullopt;
    std::optional<PageOCRResult> result;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw IoError(QStringLiteral("unreadable"));
        const Json p = json::parse(gunzip(file.readAll()));
        const int expected = text ? TEXT_CACHE_VERSION : WORD_CACHE_VERSION;
        const Json version = p.is_object() ? p.value("cache_version", Json()) : Json();
        const auto stored_digest = p.is_object() ? valid_digest(p.value("source_digest", Json())) : std::nullopt;
        // The version, the digest and the kind of content must all fit. A blank text or a missing
        // word array is treated like a damaged file.
        const bool ok = p.is_object() && version.is_number_integer() && version.get<qint64>() == expected
                        && stored_digest && *stored_digest == digest
                        && (text ? !text::strip(json::string_or(p.value("ocr_text", Json()))).isEmpty()
                                 : p.value("words", Json()).is_array());
        if (ok)
            result = result_from_payload(p, text);
    } catch (const std::exception&) {
        result.reset();
    }
    ManifestState state = read_state(root, false);
    // A payload that cannot be used is deleted together with its entry, so the next lookup is a
    // plain miss and a new result can take its place.
    if (!result) {
        remove_file(path);
        remove_entry(state, name);
        write_manifest(root, state);
        return std::nullopt;
    }
    const auto now_facts = stat_facts(path);
    // A hit renews the access time, which is what makes pruning follow use. Every disk hit
    // therefore rewrites the manifest.
    set_entry(state, name, now_facts ? now_facts->size : 0, std::nullopt, digest);
    prune(root, state);
    write_manifest(root, state);
    return result;
}

} // namespace

// ---- public: identities and keys ----

QString normalize_source_path(const QString& path)
{
    QString p = path.trimmed();
    if (p.isEmpty())
        return {};
    // "~/a.pdf" with the home folder /home/u becomes "/home/u/a.pdf"; a form such as "~name" is
    // left as it is.
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/")))
        p = QDir::homePath() + p.mid(1);
    const QFileInfo info(p);
    const QString canonical = info.canonicalFilePath();
    // Links can be resolved only while the file exists. After that the cleaned absolute path is
    // returned, which may be a different one if the path leads through a link, and so may give
    // other keys.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

SourceStamp source_stamp(const QString& file_path)
{
    SourceStamp s;
    s.path = normalize_source_path(file_path);
    if (s.path.isEmpty())
        return s;
    // For a missing file the path is still filled in, while size and time keep their defaults.
    if (const auto facts = stat_facts(s.path)) {
        s.size = facts->size;
        s.mtime_ns = facts->mtime_ns;
    }
    return s;
}

QString source_hex(const QString& normalized_path)
{
    return sha256_hex(normalized_path.toUtf8());
}

QString source_digest(const QString& normalized_path)
{
    // A hash of the path, not of the contents. It ties payloads to a source however often the file
    // changes; changes of content show in the key through size and time.
    return QStringLiteral("sha256:") + source_hex(normalized_path);
}

QString runtime_signature(const QString& command, const std::optional<QString>& tessdata_prefix)
{
    // Describes a file by path, size and modification time without reading it. A path that cannot
    // be resolved gives zeros, so a file that appears later changes the signature.
    const auto triple = [](const QString& path) {
        const QFileInfo info(path);
        const QString resolved = info.canonicalFilePath();
        const auto facts = resolved.isEmpty() ? std::nullopt : stat_facts(resolved);
        if (!facts)
            return Json::array({json::to_utf8(text::casefold(path)), 0, 0});
        return Json::array({json::to_utf8(text::casefold(resolved)), facts->size, facts->mtime_ns});
    };
    Json models = Json::array();
    if (tessdata_prefix && !tessdata_prefix->isEmpty()) {
        QDir dir(*tessdata_prefix);
        QStringList files;
        for (const QString& name : dir.entryList({QStringLiteral("*.traineddata")}, QDir::Files | QDir::Hidden))
            files << dir.filePath(name);
        // Sorted so that the same models always give the same hash, whatever order the folder
        // listing has.
        files.sort();
        for (const QString& file : files)
            models.push_back(triple(file));
    }
    Json doc = Json::object();
    doc["command"] = triple(command);
    doc["models"] = std::move(models);
    return sha256_hex(json::dump_bytes(doc, json::DumpOptions::compact()));
}

std::optional<LangKey> lang_key(const std::optional<QString>& file_path, std::optional<int> page_index)
{
    // Without a file or a page there is nothing to identify the result by, and the caller gets no
    // key.
    if (!file_path || file_path->isEmpty() || !page_index || *page_index < 0)
        return std::nullopt;
    const SourceStamp s = source_stamp(*file_path);
    // The path as given is used when normalising leaves nothing, as with a path made only of
    // blanks.
    return LangKey{s.path.isEmpty() ? *file_path : s.path, s.size, s.mtime_ns, *page_index};
}

std::optional<WordKey> word_key(const std::optional<QString>& file_path, std::optional<int> page_index, double scale,
                                double min_confidence, const QString& profile)
{
    if (!file_path || file_path->isEmpty() || !page_index || *page_index < 0)
        return std::nullopt;
    const SourceStamp s = source_stamp(*file_path);
    return WordKey{s.path.isEmpty() ? *file_path : s.path,
                   s.size,
                   s.mtime_ns,
                   *page_index,
                   text::round_half_even(scale, 2),
                   text::round_half_even(min_confidence, 2),
                   text::casefold(profile)};
}

std::optional<TextKey> text_key(const std::optional<QString>& file_path, std::optional<int> page_index, double scale,
                                const std::optional<QString>& profile, const std::optional<QString>& language,
                                const QString& signature)
{
    if (!file_path || !page_index)
        return std::nullopt;
    const SourceStamp s = source_stamp(*file_path);
    // Stricter than the other keys: the source must exist and hold data, because its size is part
    // of the key.
    if (s.path.isEmpty() || s.size <= 0)
        return std::nullopt;
    const QString p = profile ? text::casefold(text::strip(*profile)) : QString();
    const QString l = language ? text::casefold(text::strip(*language)) : QString();
    return TextKey{s.path,
                   s.size,
                   s.mtime_ns,
                   *page_index,
                   text::round_half_even(scale, 2),
                   p.isEmpty() ? QStringLiteral("full") : p,
                   l.isEmpty() ? QStringLiteral("other") : l,
                   signature};
}

QString word_payload_name(const WordKey& k)
{
    // The version is part of the hashed text, so payloads of another version are never looked up;
    // they remain on disk until pruned or removed.
    const QString joined = QStringList{k.path, QString::number(k.size), QString::number(k.mtime_ns),
                                       QString::number(k.page), two_decimals(k.scale), two_decimals(k.min_confidence),
                                       k.profile, QString::number(WORD_CACHE_VERSION)}
                               .join(QLatin1Char('|'));
    // The path's hash comes first and in the open, so all payloads of one source can be found by
    // their prefix.
    return source_hex(k.path) + QLatin1Char('-') + sha256_hex(joined.toUtf8()) + QStringLiteral(".json.gz");
}

QString text_payload_name(const TextKey& k)
{
    return QStringLiteral("text-") + source_hex(k.path) + QLatin1Char('-')
           + sha256_hex(json::dump_bytes(text_key_array(k), json::DumpOptions::compact())) + QStringLiteral(".json.gz");
}

// ---- public: memory ----

std::optional<OCRLanguageSelection> lookup_lang(const LangKey& key)
{
    return lang_cache().get(id_of(key));
}

void store_lang(const LangKey& key, const OCRLanguageSelection& value)
{
    lang_cache().put(id_of(key), key, value);
}

void clear_language_choices()
{
    lang_cache().clear();
}

std::optional<PageOCRResult> lookup_words(const WordKey& key)
{
    return word_cache().get(id_of(key));
}

void store_words(const WordKey& key, const PageOCRResult& value)
{
    word_cache().put(id_of(key), key, value);
}

std::optional<PageOCRResult> lookup_text(const TextKey& key)
{
    return text_cache().get(id_of(key));
}

void store_text(const TextKey& key, const PageOCRResult& value)
{
    text_cache().put(id_of(key), key, value);
}

std::optional<PageOCRResult> lookup_words_any(const QString& path, qint64 size, qint64 mtime_ns, int page)
{
    // Ignores scale, confidence and profile, so the result may have been made with other settings
    // than the caller would choose.
    return word_cache().find_recent([&](const WordKey& k) {
        return k.path == path && k.size == size && k.mtime_ns == mtime_ns && k.page == page;
    });
}

// ---- public: disk ----

QString default_cache_root()
{
    return QDir(get_paths().index_dir).filePath(QStringLiteral("ocr_word_cache"));
}

std::optional<PageOCRResult> load_text_payload(const TextKey& key, const QString& root)
{
    std::lock_guard lock(disk_lock());
    return load_payload(root, text_payload_name(key), source_digest(key.path), true);
}

void save_text_payload(const TextKey& key, const PageOCRResult& value, const QString& root)
{
    // Blank text is not saved, since load_payload would reject it and delete the file.
    if (text::strip(value.ocr_text).isEmpty())
        return;
    std::lock_guard lock(disk_lock());
    save_payload(root, text_payload_name(key), source_digest(key.path),
                 payload_json(source_digest(key.path), TEXT_CACHE_VERSION, value, true));
}

std::optional<PageOCRResult> load_word_payload(const WordKey& key, const QString& root)
{
    std::lock_guard lock(disk_lock());
    return load_payload(root, word_payload_name(key), source_digest(key.path), false);
}

void save_word_payload(const WordKey& key, const PageOCRResult& value, const QString& root)
{
    // A page without words is not stored, so it is a miss again on the next lookup.
    if (value.words.empty())
        return;
    std::lock_guard lock(disk_lock());
    save_payload(root, word_payload_name(key), source_digest(key.path),
                 payload_json(source_digest(key.path), WORD_CACHE_VERSION, value, false));
}

std::optional<PageOCRResult> load_word_payload_into_memory(const WordKey& key)
{
    std::lock_guard lock(disk_lock());
    // Always uses the default folder, unlike load_word_payload. A hit is put into the memory
    // cache, so the next lookup_words with this key needs no disk access.
    auto found = load_payload(default_cache_root(), word_payload_name(key), source_digest(key.path), false);
    if (found)
        store_words(key, *found);
    return found;
}

Manifest read_manifest(const QString& root, bool prune)
{
    std::lock_guard lock(disk_lock());
    // Reading can change the folder even without `prune`: a due reconcile deletes stale
    // temporaries and payloads that fail their check.
    const ManifestState state = read_state(root, prune);
    Manifest m;
    m.total_size = state.total;
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
        const Json& e = it.value();
        m.entries.push_back({json::to_qstring(it.key()), non_negative_integer(e.value("size", Json())).value_or(0),
                             non_negative_integer(e.value("atime", Json())).value_or(0),
                             json::string_or(e.value("source_digest", Json()))});
    }
    return m;
}

void set_clocks(Clocks c)
{
    std::lock_guard lock(clock_lock());
    // Passing unset functions restores the real clocks.
    clocks() = std::move(c);
}

} // namespace ocr_cache

void clear_ocr_analysis_cache(bool include_disk, const std::optional<QString>& cache_root)
{
    using namespace ocr_cache;
    lang_cache().clear();
    word_cache().clear();
    text_cache().clear();
    {
        // Forgetting the records makes the next read of each folder reconcile. The mutex is
        // released before the disk lock is taken, which keeps the lock order.
        ReconcileRecords& r = reconcile_records();
        std::lock_guard lock(r.mutex);
        r.records.clear();
    }
    if (!include_disk)
        return;
    std::lock_guard lock(disk_lock());
    const QString root = cache_root && !cache_root->isEmpty() ? *cache_root : default_cache_root();
    const QFileInfo info(root);
    if (info.isSymLink())
        remove_file(root); // the link only, never what it points at
    else if (info.isDir())
        QDir(root).removeRecursively(); // removes links inside as links
    if (!QDir().mkpath(root))
        ocr_cache_log.debug(QStringLiteral("OCR disk cache directory is not writable: %1").arg(root));
}

void remove_ocr_analysis_cache_for_source(const QString& file_path)
{
    using namespace ocr_cache;
    // Must give the same path as when the entries were stored, because both the memory keys and
    // the file names depend on it.
    const QString path = normalize_source_path(file_path);
    if (path.isEmpty())
        return;
    const QString digest = source_digest(path);
    const QString hex = source_hex(path);
    lang_cache().remove_if([&](const LangKey& k) { return k.path == path; });
    word_cache().remove_if([&](const WordKey& k) { return k.path == path; });
    text_cache().remove_if([&](const TextKey& k) { return k.path == path; });

    std::lock_guard lock(disk_lock());
    const QString root = default_cache_root();
    ManifestState state = read_state(root, true);
    bool changed = false;
    const QDir dir(root);
    // Goes by file names, so payloads that the manifest does not list are removed too.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!valid_payload_name(name))
            continue;
        if (name.startsWith(hex + QLatin1Char('-')) || name.startsWith(QStringLiteral("text-") + hex + QLatin1Char('-'))) {
            remove_file(dir.filePath(name));
            changed = true;
        }
    }
    // Names are collected first, since erasing from the entries while walking them would
    // invalidate the iterator.
    std::vector<QString> drop;
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
        const QString name = json::to_qstring(it.key());
        const auto entry_digest = it.value().is_object() ? valid_digest(it.value().value("source_digest", Json()))
                                                          : std::nullopt;
        const bool valid_name = valid_payload_name(name);
        // The files deleted above now count as gone, so their entries are dropped here, along with
        // those whose files vanished earlier for any source.
        const bool gone = !valid_name || !lstat_facts(dir.filePath(name));
        if ((entry_digest && *entry_digest == digest) || gone) {
            if (valid_name)
                remove_file(dir.filePath(name));
            drop.push_back(name);
        }
    }
    // remove_entry stands first in the condition on purpose: with the operands swapped, a
    // `changed` that is already true would skip the call and leave entries behind.
    for (const QString& name : drop)
        changed = remove_entry(state, name) || changed;
    if (changed)
        write_manifest(root, state);
}

} // namespace velmoran
