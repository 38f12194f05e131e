// Chunk files: reading, the index-file cache, search views, link sets and the index-file queries.

#include "core/exact_search/exact_chunk_files.h"

#include "core/exact_search/exact_folded_copy_cache.h"
#include "core/exact_search/exact_text_folding.h"
#include "util/durable_file.h"
#include "util/spacing_accents.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>

namespace velmoran::exact_search {

// Chunk files are read into a buffer of the calling thread, reused from file to file: a search
// reads hundreds of them, and a fresh buffer for each costs as much in page faults as the copy
// itself. A buffer grown past a few megabytes is not kept. A file whose size changes while it is
// read is read again the ordinary way.
json::Json parse_chunk_file_at(const QString& path)
{
    constexpr qsizetype KEPT_BUFFER_BYTES = 8 << 20;
    thread_local QByteArray buffer;
    // A destructor, so that the size check also runs when parsing throws. The parse below has
    // finished with the bytes by then.
    struct Release {
        ~Release()
        {
            if (buffer.capacity() > KEPT_BUFFER_BYTES)
                buffer = QByteArray();
        }
    } release;
    QFile file(path);
    bool read = false;
    // Unbuffered, so the bytes go straight into `buffer` without a copy through QFile's own.
    if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        const qint64 size = file.size();
        if (size >= 0 && size < std::numeric_limits<qsizetype>::max() / 2) {
            buffer.resize(qsizetype(size));
            char probe = 0;
            // Fewer bytes than announced mean the file shrank; a probe that still gets a byte
            // means it grew. Just an exact fit followed by end of file is accepted.
            read = file.read(buffer.data(), size) == size && file.read(&probe, 1) == 0;
        }
    }
    // Also taken when the file could not be opened or its size was unusable.
    if (!read)
        buffer = fs::read_file(path);
    return SearchEngine::_parse_chunk_file(buffer);
}

// Shared by the whole process: a list in order of use, oldest in front, and an index from resolved
// path to list position. Callers take its mutex themselves, as the `_locked` methods rely on it.
MetadataCache& metadata_cache()
{
    static MetadataCache cache;
    return cache;
}

// Puts the parsed array at the recently used end, replacing an entry with the same key. The bound
// counts bytes of the file on disk, not the memory of the parsed array.
void store_cached_metadata(const QString& key, const FileToken& token, std::shared_ptr<const Json> array)
{
    MetadataCache& cache = metadata_cache();
    QMutexLocker lock(&cache.mutex);
    cache.remove_locked(key);
    // Checked after the old entry is removed, so a file that has outgrown the cache does not leave
    // its former content behind.
    if (token.size > SearchEngine::_METADATA_CACHE_MAX_BYTES)
        return;
    cache.order.emplace_back(key, MetadataEntry{token, token.size, std::move(array)});
    // List iterators stay valid while other entries come and go, which is why the index may hold
    // them.
    cache.index.insert(key, std::prev(cache.order.end()));
    cache.total += token.size;
    // Evicts from the least recently used end. The new entry stands last and fits the byte limit
    // by itself, so older ones make room for it.
    while (!cache.order.empty()
           && (cache.order.size() > size_t(SearchEngine::_METADATA_CACHE_MAX_ENTRIES)
               || cache.total > SearchEngine::_METADATA_CACHE_MAX_BYTES))
        cache.remove_locked(cache.order.front().first);
}

// The source id in the name of a chunk file at `path`.
std::optional<qint64> chunk_file_source_id(const QString& path)
{
    static const QString prefix = QStringLiteral("source_");
    static const QString suffix = QStringLiteral("_meta.json");
    const QString name = QFileInfo(path).fileName();
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return std::nullopt;
    bool ok = false;
    // "source_42_meta.json" has 19 characters; without the 7 of the prefix and the 10 of the
    // suffix, "42" remains. Anything that is not a number gives none.
    const qint64 id = QStringView(name).sliced(prefix.size(), name.size() - prefix.size() - suffix.size()).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

// Forgets what is held for a file in two caches: the parsed array, found by path, and the folded
// copy, found by the source id in the file name. The locks are taken one after the other, never
// together, so no lock order arises between the caches.
void drop_cached_metadata(const QString& key)
{
    {
        MetadataCache& cache = metadata_cache();
        QMutexLocker lock(&cache.mutex);
        cache.remove_locked(key);
    }
    if (const std::optional<qint64> source_id = chunk_file_source_id(key)) {
        CompactCache& copies = compact_cache();
        QMutexLocker lock(&copies.mutex);
        copies.remove_locked(*source_id);
    }
}

LinkSetCache& link_set_cache()
{
    static LinkSetCache cache;
    return cache;
}

// -1 stands for an entry without an integer link. A stored 0 is returned as 0.
qint64 entry_link(const Json& entry)
{
    const auto found = entry.find("project_source_id");
    if (found == entry.end() || !found->is_number_integer())
        return -1;
    return found->get<qint64>();
}

QSet<qint64> link_ids_of(const Json& array)
{
    QSet<qint64> ids;
    for (const Json& entry : array)
        if (entry.is_object())
            ids.insert(entry_link(entry));
    return ids;
}

// Looks for a spacing accent with a letter directly before or after it: "caf´e" has one, "a ´ b"
// does not. Works on code points, so letters outside the BMP count too.
bool holds_loose_accent(const QString& text)
{
    const std::u32string points = text::to_code_points(text);
    const auto letter = [&](std::size_t i) {
        // Qt counts modifier letters such as U+02C6 as letters, so accents are excluded by hand;
        // two accents side by side are not an accent beside a letter. The bounds test makes i + 1
        // past the end harmless.
        return i < points.size() && QChar::isLetter(points[i]) && !text::is_spacing_accent(points[i]);
    };
    for (std::size_t i = 0; i < points.size(); ++i)
        if (text::is_spacing_accent(points[i]) && ((i > 0 && letter(i - 1)) || letter(i + 1)))
            return true;
    return false;
}

namespace {

// Whether the UTF-8 text may hold a spacing accent at all: ^ ` ~, or a lead byte of the Latin-1
// accents (U+00A8–U+00B8) or the spacing modifier letters (U+02C6–U+02DD).
bool may_hold_accent(const std::string& utf8)
{
    // A cheap filter that may say yes too often but not no wrongly: U+00B4 is C2 B4, yet the
    // no-break space C2 A0 passes as well. holds_loose_accent then decides.
    return std::any_of(utf8.begin(), utf8.end(), [](char c) {
        return c == '^' || c == '`' || c == '~' || c == '\xC2' || c == '\xCB';
    });
}

} // namespace

// Whether an entry is PDF text that still has accents standing apart from their letters. A missing
// type counts as "pdf_text", as it does in build_search_view. Such entries make their link
// outdated and have their text joined when the view is built.
bool read_apart(const Json& entry)
{
    const auto type = entry.find("type");
    if (type != entry.end() && !(type->is_string() && type->get_ref<const std::string&>() == "pdf_text"))
        return false;
    // An entry marked as joined is accepted without looking at its text, even if an accent beside
    // a letter is left in it.
    const auto joined = entry.find(ACCENTS_JOINED_KEY);
    if (joined != entry.end() && joined->is_boolean() && joined->get<bool>())
        return false;
    const auto chunk_text = entry.find("chunk_text");
    if (chunk_text == entry.end() || !chunk_text->is_string())
        return false;
    const std::string& utf8 = chunk_text->get_ref<const std::string&>();
    // The byte scan comes first and spares text without such bytes the conversion to UTF-16 and on
    // to code points.
    return may_hold_accent(utf8) && holds_loose_accent(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
}

// One such entry is enough to put its link in the set.
QSet<qint64> links_read_apart(const Json& array)
{
    QSet<qint64> links;
    for (const Json& entry : array)
        if (entry.is_object() && read_apart(entry))
            links.insert(entry_link(entry));
    return links;
}

// The second set is a subset of the first, as both take the link through entry_link from the same
// objects.
LinkSets link_sets_of(const Json& array)
{
    return {link_ids_of(array), links_read_apart(array)};
}

// A number stored as 3.0 is not an integer to the JSON library and counts as missing.
std::optional<qint64> optional_int(const Json& entry, const char* key)
{
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<qint64>();
}

// Rebuilds one text from overlapping chunks that are normalised and not empty.
QString merge_normalized_chunks(const QStringList& chunks)
{
    // Without surrogates a UTF-16 unit is a code point, and the overlaps can be compared in place.
    const bool bmp_only = std::none_of(chunks.cbegin(), chunks.cend(), [](const QString& chunk) {
        return std::any_of(chunk.cbegin(), chunk.cend(), [](QChar c) { return c.isSurrogate(); });
    });
    // Both branches join in the same way. This one compares views in place; the other converts to
    // code points, so that lengths count characters and no cut falls inside a surrogate pair.
    if (bmp_only) {
        QString merged;
        qsizetype total = 0;
        // One extra unit per chunk for a possible space, so the total is an upper bound and the
        // appends need not grow the buffer.
        for (const QString& chunk : chunks)
            total += chunk.size() + 1;
        merged.reserve(total);
        for (const QString& piece : chunks) {
            if (merged.isEmpty()) {
                merged = piece;
                // The assignment shares the piece's buffer and gives up the one reserved above, so
                // the room is reserved again.
                merged.reserve(total);
                continue;
            }
            // The overlap sought cannot exceed either text, nor the configured overlap by more
            // than 4.
            qsizetype size = std::min({merged.size(), piece.size(), qsizetype(SearchEngine::CHUNK_OVERLAP + 4)});
            // Tries the longest overlap first, so the largest repeat is removed. "the quick brown
            // fox" followed by "brown fox jumps" matches at 9, if the limit allows it, and "
            // jumps" is appended. Matches under 8 units are ignored, as they may be chance.
            for (; size >= 8; --size) {
                if (QStringView(merged).last(size) == QStringView(piece).first(size))
                    break;
            }
            if (size >= 8) {
                merged.append(QStringView(piece).sliced(size));
            } else {
                // Without an overlap the texts are kept whole, and the space stops the last word
                // of one from fusing with the first of the next.
                merged.append(u' ');
                merged.append(piece);
            }
        }
        return SearchEngine::_normalize_text(merged);
    }
    std::u32string merged;
    bool first = true;
    for (const QString& chunk : chunks) {
        const std::u32string piece = text::to_code_points(chunk);
        if (first) {
            merged = piece;
            first = false;
            continue;
        }
        // The same search as above, counted in code points.
        size_t size = std::min({merged.size(), piece.size(), size_t(SearchEngine::CHUNK_OVERLAP + 4)});
        bool joined = false;
        for (; size >= 8; --size) {
            if (merged.compare(merged.size() - size, size, piece, 0, size) == 0) {
                merged.append(piece, size, std::u32string::npos);
                joined = true;
                break;
            }
        }
        if (!joined) {
            merged.push_back(U' ');
            merged.append(piece);
        }
    }
    return SearchEngine::_normalize_text(text::from_code_points(merged));
}

// The page texts of every link in the file, in the order a search visits them: entries ordered by
// link (missing or 0 counting as -1), page, type, chunk index and file position, grouped by
// (link, page, type) in the order of their first entries. Highlight and note entries only mark
// their link as indexed (the live rows stand for them).
std::shared_ptr<const IndexSearchView> build_search_view(const Json& array)
{
    auto view = std::make_shared<IndexSearchView>();
    struct Item {
        qint64 link;
        std::optional<qint64> page;
        QString type;
        qint64 chunk_index;
        size_t position;
        // Points into `array`, which outlives this list, so no text is copied for sorting.
        const Json* entry;
    };
    std::vector<Item> items;
    items.reserve(array.size());
    // `k` also counts entries that are skipped, so it stays the true position in the file.
    for (size_t k = 0; k < array.size(); ++k) {
        const Json& entry = array[k];
        if (!entry.is_object())
            continue;
        const qint64 link = optional_int(entry, "project_source_id").value_or(-1);
        // Added before the type is looked at, so a link with nothing but highlights or notes still
        // counts as indexed. The stored value goes in, 0 included.
        view->links.insert(link);
        const auto type_value = entry.find("type");
        const QString type = type_value != entry.end() && type_value->is_string()
                                 ? json::to_qstring(type_value->get<std::string>())
                                 : QStringLiteral("pdf_text");
        items.push_back({link == 0 ? -1 : link, optional_int(entry, "page_number"), type,
                         optional_int(entry, "chunk_index").value_or(0), k, &entry});
    }
    // The position breaks the last ties, so the order is fully determined. A missing page sorts
    // with page 0.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::tuple(a.link, a.page.value_or(0), a.type, a.chunk_index, a.position)
               < std::tuple(b.link, b.page.value_or(0), b.type, b.chunk_index, b.position);
    });

    struct Group {
        qint64 link;
        std::optional<qint64> page;
        QString type;
        QStringList chunks;
        bool read_apart = false;
    };
    std::vector<Group> groups;
    // Maps a key to an index in `groups`. The bool keeps a missing page apart from a real page 0,
    // which the sort treats alike.
    std::map<std::tuple<qint64, bool, qint64, QString>, size_t> group_of;
    for (const Item& item : items) {
        if (item.type == u"highlight" || item.type == u"note")
            continue;
        const auto chunk_text = item.entry->find("chunk_text");
        if (chunk_text == item.entry->end() || !chunk_text->is_string())
            continue;
        const std::string& utf8 = chunk_text->get_ref<const std::string&>();
        const QString body = SearchEngine::_normalize_text(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
        // merge_normalized_chunks takes its first piece as the start of the text and expects no
        // empty ones.
        if (body.isEmpty())
            continue;
        // The link as stored, not the sort key: links 0 and -1 are sorted together but must form
        // separate groups.
        const qint64 stored_link = optional_int(*item.entry, "project_source_id").value_or(-1);
        const auto key = std::tuple(stored_link, item.page.has_value(), item.page.value_or(0), item.type);
        // groups.size() is the index a new group will get; for a known key try_emplace leaves the
        // stored index alone.
        const auto [found, added] = group_of.try_emplace(key, groups.size());
        if (added)
            groups.push_back({stored_link, item.page, item.type, {}});
        groups[found->second].chunks << body;
        // One chunk with a loose accent marks the group, since joining works on the merged text.
        groups[found->second].read_apart = groups[found->second].read_apart || read_apart(*item.entry);
    }
    view->texts.reserve(groups.size());
    for (Group& group : groups) {
        IndexedText text;
        text.link = group.link;
        text.page = group.page;
        text.type = std::move(group.type);
        text.text = merge_normalized_chunks(group.chunks);
        // Joined once the chunks are one text: an accent that ends one chunk has its letter in the
        // next, and the chunks' overlaps must still read alike to be merged.
        if (group.read_apart)
            text.text = SearchEngine::_normalize_text(text::join_loose_accents(text.text));
        // Folded from the final text, so this has to follow the joining of accents.
        text.folded = search_fold_units(text.text);
        // The view can stay in the cache for long, so spare capacity is given back.
        text.folded.squeeze();
        text.unit_for_unit = folds_unit_for_unit(text.text);
        view->texts.push_back(std::move(text));
    }
    return view;
}

// The search view of a source's chunk file, kept beside the parsed array in the index-file cache
// (so under its bounds); a file the cache does not hold is read and derived anew.
std::shared_ptr<const IndexSearchView> load_search_view(qint64 source_id)
{
    static const auto empty = std::make_shared<const IndexSearchView>();
    // May come from the cache or be freshly parsed; a missing, unreadable or malformed file gives
    // an empty array and ends in the shared empty view.
    const std::shared_ptr<const Json> array = SearchEngine::_load_index_metadata(source_id);
    if (!array || array->empty())
        return empty;
    MetadataCache& cache = metadata_cache();
    const QString key = resolved_path(SearchEngine::_index_file_path(source_id));
    // Only an entry still holding this very array may keep what was derived from it.
    const auto cached_entry = [&]() -> MetadataEntry* {
        // Call with the cache mutex held. The comparison is by pointer, and as `array` is kept
        // alive here, no other array can have taken its address.
        const auto found = cache.index.find(key);
        return found != cache.index.end() && found.value()->second.array == array ? &found.value()->second : nullptr;
    };
    std::shared_ptr<const IndexSearchView> view;
    std::optional<FileToken> token;
    {
        QMutexLocker lock(&cache.mutex);
        if (const MetadataEntry* entry = cached_entry(); entry && entry->view) {
            view = entry->view;
            token = entry->token;
        }
    }
    if (!view) {
        // Built without the lock, so other searches are not held up. Two threads may build the
        // same view at once; the results are equal and the later one is kept.
        view = build_search_view(*array);
        QMutexLocker lock(&cache.mutex);
        // The entry may have been evicted or replaced during the build; the view is then returned
        // without being kept.
        if (MetadataEntry* entry = cached_entry()) {
            entry->view = view;
            token = entry->token;
        }
    }
    return view;
}

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

// Normalises the chunks and drops the empty ones, which is what merge_normalized_chunks requires
// of its input.
QString SearchEngine::_merge_index_chunks(const QStringList& chunks)
{
    QStringList pieces;
    pieces.reserve(chunks.size());
    for (const QString& chunk : chunks) {
        QString piece = _normalize_text(chunk);
        if (!piece.isEmpty())
            pieces.push_back(std::move(piece));
    }
    return merge_normalized_chunks(pieces);
}

// ---- Index files ----------------------------------------------------------------------------------------

QString SearchEngine::_index_file_path(qint64 source_id)
{
    return QDir(index_dir()).filePath(QStringLiteral("source_%1_meta.json").arg(source_id));
}

// Returns the parsed array, or a shared empty one when the file is missing, is no array or fails
// to parse; the result is never null. A cached array is used while the file's token is unchanged.
std::shared_ptr<const Json> SearchEngine::_load_index_metadata(qint64 source_id)
{
    static const auto empty = std::make_shared<const Json>(Json::array());
    const QString path = _index_file_path(source_id);
    const QString key = resolved_path(path);
    // Taken before the file is read. If the file changes in between, newer content is stored under
    // an older token, and the next call sees the mismatch and reads again. The other order could
    // keep old content under a new token.
    const std::optional<FileToken> token = examine(path);
    if (!token) {
        drop_cached_metadata(key);
        return empty;
    }
    {
        MetadataCache& cache = metadata_cache();
        QMutexLocker lock(&cache.mutex);
        const auto found = cache.index.find(key);
        if (found != cache.index.end()) {
            if (found.value()->second.token == *token) {
                // Moves the entry to the recently used end. splice keeps the iterator valid, so
                // the index needs no update.
                cache.order.splice(cache.order.end(), cache.order, found.value());
                return found.value()->second.array;
            }
            cache.remove_locked(key);
        }
    }
    std::shared_ptr<const Json> array;
    try {
        // Parsed without the lock, so a large file does not block other sources; two threads may
        // parse the same one.
        Json parsed = parse_chunk_file_at(path);
        // Not cached, so such a file is read again on the next call.
        if (!parsed.is_array())
            return empty;
        array = std::make_shared<const Json>(std::move(parsed));
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error, QStringLiteral("Failed to load search index metadata for source_id=%1").arg(source_id), e);
        return empty;
    }
    store_cached_metadata(key, *token, array);
    return array;
}

int SearchEngine::_metadata_cache_size()
{
    MetadataCache& cache = metadata_cache();
    QMutexLocker lock(&cache.mutex);
    return int(cache.order.size());
}

qint64 SearchEngine::_metadata_cache_bytes()
{
    MetadataCache& cache = metadata_cache();
    QMutexLocker lock(&cache.mutex);
    // The sum of file sizes on disk, not of memory in use.
    return cache.total;
}

namespace {
// Atomic because the counter is read and raised without a lock.
std::atomic<qint64>& search_engine_main_thread_index_checks()
{
    static std::atomic<qint64> count{0};
    return count;
}
} // namespace

qint64 SearchEngine::index_checks_on_main_thread()
{
    return search_engine_main_thread_index_checks().load();
}

bool SearchEngine::is_project_source_indexed(qint64 source_id, qint64 project_source_id)
{
    // An outdated link still counts as indexed here.
    return project_source_index_state(source_id, project_source_id) != LinkIndexState::NotIndexed;
}

// Answers from the link sets cached for the file's token, else parses the file and derives them.
// Calls on the application's thread are counted, since they may read from disk there.
SearchEngine::LinkIndexState SearchEngine::project_source_index_state(qint64 source_id, qint64 project_source_id)
{
    if (const QCoreApplication* application = QCoreApplication::instance();
        application && QThread::currentThread() == application->thread())
        ++search_engine_main_thread_index_checks();
    const auto state_in = [project_source_id](const LinkSets& links) {
        // Membership is tested first, so a link that is absent is not reported as outdated.
        if (!links.indexed.contains(project_source_id))
            return LinkIndexState::NotIndexed;
        return links.outdated.contains(project_source_id) ? LinkIndexState::Outdated : LinkIndexState::Indexed;
    };
    try {
        const QString path = _index_file_path(source_id);
        const std::optional<FileToken> token = examine(path);
        if (!token)
            return LinkIndexState::NotIndexed;
        LinkSetCache& sets = link_set_cache();
        {
            QMutexLocker lock(&sets.mutex);
            // Keyed by the path as built, whereas the metadata cache uses the resolved path.
            const auto found = sets.sets.constFind(path);
            if (found != sets.sets.constEnd() && found->first == *token)
                return state_in(found->second);
        }
        // Runs after the link-set lock is released, so that lock is not held while the metadata
        // cache is locked or a file is parsed.
        const std::shared_ptr<const Json> array = _load_index_metadata(source_id);
        const LinkSets links = link_sets_of(*array);
        // The token read before loading may be older than the file just parsed; a stale pairing
        // only costs one more parse on the next question.
        if (!array->empty()) {
            // An empty array may come from a failed load; storing it would keep the answer at
            // NotIndexed for as long as the token stays the same.
            QMutexLocker lock(&sets.mutex);
            // A full cache is emptied as a whole; the price is one more load for each file asked
            // about again.
            if (sets.sets.size() >= LINK_SET_CACHE_MAX)
                sets.sets.clear();
            sets.sets.insert(path, {*token, links});
        }
        return state_in(links);
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Warning, QStringLiteral("Index check failed for source_id=%1").arg(source_id), e);
        return LinkIndexState::NotIndexed;
    }
}

} // namespace velmoran
