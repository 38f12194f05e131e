#pragma once

// The chunk files, one per source under the index folder: reading and parsing them, the
// index-file cache of parsed files with the search view derived from each, and the link ids of
// each file for the quick "is this link indexed" test.

#include "core/exact_search/exact_search_support.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace velmoran::exact_search {

json::Json parse_chunk_file_at(const QString& path);

// The index-file cache: parsed chunk files by resolved path, bounded by count and total size.
// What a search needs of one chunk file, derived from its parsed array once: the link ids of its
// entries and the rebuilt page texts with their search folding.
struct IndexedText {
    qint64 link = -1;
    std::optional<qint64> page;
    QString type;
    QString text;
    QString folded;
    bool unit_for_unit = false;  // see folds_unit_for_unit
};

struct IndexSearchView {
    QSet<qint64> links;
    std::vector<IndexedText> texts;
};

struct MetadataEntry {
    FileToken token;
    qint64 size = 0;
    std::shared_ptr<const Json> array;
    std::shared_ptr<const IndexSearchView> view;  // built by the first search that needs it
};

struct MetadataCache {
    QMutex mutex;
    std::list<std::pair<QString, MetadataEntry>> order;  // least recently used first
    QHash<QString, std::list<std::pair<QString, MetadataEntry>>::iterator> index;
    qint64 total = 0;

    void remove_locked(const QString& key)
    {
        const auto found = index.find(key);
        if (found == index.end())
            return;
        total = std::max<qint64>(0, total - found.value()->second.size);
        order.erase(found.value());
        index.erase(found);
    }
};

MetadataCache& metadata_cache();
void store_cached_metadata(const QString& key, const FileToken& token, std::shared_ptr<const Json> array);
// The source id in the name of a chunk file at `path`.
std::optional<qint64> chunk_file_source_id(const QString& path);
// Forgets the parsed file and the folded copy of the chunk file at `key` (its resolved path).
void drop_cached_metadata(const QString& key);

// The link ids of each chunk file token, so that the workspace's per-refresh test of every source
// does not need the parsed file once the index-file cache has evicted it.
struct LinkSets {
    QSet<qint64> indexed;   // every link with an entry
    QSet<qint64> outdated;  // links_read_apart: indexed, to be indexed anew
};

struct LinkSetCache {
    QMutex mutex;
    QHash<QString, std::pair<FileToken, LinkSets>> sets;
};

LinkSetCache& link_set_cache();

inline constexpr qsizetype LINK_SET_CACHE_MAX = 8192;

qint64 entry_link(const Json& entry);
QSet<qint64> link_ids_of(const Json& array);

// A page text read before the page's drawn accents were joined to their letters holds them apart
// ("accentu´e"). Its entries stay in use, read with those accents joined (text::join_loose_accents),
// and its link counts as indexed, to be indexed anew: until a new index has replaced them, and
// whenever that fails (the file moved away), they are all a search has of the link. A page text
// read since whose spacing accents next to a letter are drawn on none carries ACCENTS_JOINED_KEY:
// it is read as it stands. Page texts without such an accent read the same either way and carry
// no key.
inline constexpr const char* ACCENTS_JOINED_KEY = "accents_joined";
// Whether `text` holds a spacing accent (text::is_spacing_accent) with a letter right before or after it.
bool holds_loose_accent(const QString& text);
// Whether the entry is a native page text read before accents were joined.
bool read_apart(const Json& entry);
// The links of the file with such a page text.
QSet<qint64> links_read_apart(const Json& array);
LinkSets link_sets_of(const Json& array);
std::optional<qint64> optional_int(const Json& entry, const char* key);
// Rebuilds one text from overlapping chunks that are normalised and not empty.
QString merge_normalized_chunks(const QStringList& chunks);
std::shared_ptr<const IndexSearchView> build_search_view(const Json& array);
std::shared_ptr<const IndexSearchView> load_search_view(qint64 source_id);

} // namespace velmoran::exact_search
