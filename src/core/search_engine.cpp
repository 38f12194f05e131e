#include "core/search_engine.h"

#include "core/ocr_core.h"

#include "app_paths.h"
#include "core/i18n.h"
#include "core/line_break_hyphens.h"
#include "core/log.h"
#include "core/ocr_search_services.h"
#include "core/semantic_passage_focus.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "util/durable_file.h"
#include "util/sequence_matcher.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <string_view>
#include <typeinfo>

#include <cerrno>
#include <cstring>
#include <functional>
#include <type_traits>

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace velmoran {

namespace {

const Logger search_engine_log(QStringLiteral("core.search_engine"));

using Json = json::Json;
using pdf::BlockType;
using pdf::PdfDocument;
using pdf::PdfPage;
using pdf::TextBlock;

// ---- Errors and texts ----------------------------------------------------------------------------

// Ends a search at a cancel test; caught by search_exact, which then answers with nothing.
struct SearchCancelled {};

SearchIndexingError indexing_cancelled()
{
    return SearchIndexingError(QStringLiteral("indexing_cancelled"), true,
                               QStringLiteral("Search indexing was cancelled."));
}

void check_index_cancel(const CancelCallback& should_cancel)
{
    if (should_cancel && should_cancel())
        throw indexing_cancelled();
}

void check_search_cancel(const CancelCallback& should_cancel)
{
    if (should_cancel && should_cancel())
        throw SearchCancelled{};
}

QString translated(const QString& key, const QString& fallback)
{
    try {
        const QString value = I18n::instance().t(key);
        return value.isEmpty() ? fallback : value;
    } catch (...) {
        return fallback;
    }
}

QString progress_text(const QString& key, const QString& fallback, int current, int total)
{
    const QString pattern = translated(key, fallback);
    const text::Placeholders values{{QStringLiteral("current"), QString::number(current)},
                                    {QStringLiteral("total"), QString::number(total)}};
    if (const auto filled = text::format_named(pattern, values))
        return *filled;
    return *text::format_named(fallback, values);
}

// ---- Files -----------------------------------------------------------------------------------------

struct FileToken {
    qint64 mtime_ns = 0;
    qint64 size = 0;
    friend bool operator==(const FileToken&, const FileToken&) = default;
};

std::optional<struct stat> stat_of(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

qint64 mtime_ns_of(const struct stat& info)
{
    return qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

std::optional<FileToken> examine(const QString& path)
{
    const std::optional<struct stat> info = stat_of(path);
    if (!info)
        return std::nullopt;
    return FileToken{mtime_ns_of(*info), qint64(info->st_size)};
}

QString resolved_path(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString index_dir()
{
    return get_paths().index_dir;
}

// Chunk files are read into a buffer of the calling thread, reused from file to file: a search
// reads hundreds of them, and a fresh buffer for each costs as much in page faults as the copy
// itself. A buffer grown past a few megabytes is not kept. A file whose size changes while it is
// read is read again the ordinary way.
json::Json parse_chunk_file_at(const QString& path)
{
    constexpr qsizetype KEPT_BUFFER_BYTES = 8 << 20;
    thread_local QByteArray buffer;
    struct Release {
        ~Release()
        {
            if (buffer.capacity() > KEPT_BUFFER_BYTES)
                buffer = QByteArray();
        }
    } release;
    QFile file(path);
    bool read = false;
    if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        const qint64 size = file.size();
        if (size >= 0 && size < std::numeric_limits<qsizetype>::max() / 2) {
            buffer.resize(qsizetype(size));
            char probe = 0;
            read = file.read(buffer.data(), size) == size && file.read(&probe, 1) == 0;
        }
    }
    if (!read)
        buffer = fs::read_file(path);
    return SearchEngine::_parse_chunk_file(buffer);
}

// ---- Least-recently-used maps ------------------------------------------------------------------

template <typename Key, typename Value>
class LruMap {
public:
    std::optional<Value> get(const Key& key)
    {
        const auto found = _index.find(key);
        if (found == _index.end())
            return std::nullopt;
        _order.splice(_order.end(), _order, found->second);
        return found->second->second;
    }
    void put(const Key& key, Value value, size_t limit)
    {
        erase(key);
        _order.emplace_back(key, std::move(value));
        _index[key] = std::prev(_order.end());
        while (_order.size() > limit) {
            _index.erase(_order.front().first);
            _order.pop_front();
        }
    }
    void erase(const Key& key)
    {
        const auto found = _index.find(key);
        if (found == _index.end())
            return;
        _order.erase(found->second);
        _index.erase(found);
    }
    void clear()
    {
        _order.clear();
        _index.clear();
    }

private:
    std::list<std::pair<Key, Value>> _order;  // least recently used first
    std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> _index;
};

// (path as given, modification time in ns, size, page)
using PageKey = std::tuple<QString, qint64, qint64, int>;

struct PageCache {
    QMutex mutex;
    LruMap<PageKey, QString> map;
};

PageCache& page_text_cache()
{
    static PageCache cache;
    return cache;
}

PageCache& ocr_text_cache()
{
    static PageCache cache;
    return cache;
}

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

MetadataCache& metadata_cache()
{
    static MetadataCache cache;
    return cache;
}

void store_cached_metadata(const QString& key, const FileToken& token, std::shared_ptr<const Json> array)
{
    MetadataCache& cache = metadata_cache();
    QMutexLocker lock(&cache.mutex);
    cache.remove_locked(key);
    if (token.size > SearchEngine::_METADATA_CACHE_MAX_BYTES)
        return;
    cache.order.emplace_back(key, MetadataEntry{token, token.size, std::move(array)});
    cache.index.insert(key, std::prev(cache.order.end()));
    cache.total += token.size;
    while (!cache.order.empty()
           && (cache.order.size() > size_t(SearchEngine::_METADATA_CACHE_MAX_ENTRIES)
               || cache.total > SearchEngine::_METADATA_CACHE_MAX_BYTES))
        cache.remove_locked(cache.order.front().first);
}

// ---- Folded copies of chunk files ----------------------------------------------------------------

// What a search needs of one chunk file, in one block of memory: the link ids of its entries and,
// for every page text of its search view, the link, page, type, whether it folds unit for unit,
// the text itself and its search folding, both in UTF-8, and the places of its sentences as found
// for the source's language when the copy was written. The foldings lie one after another, each
// followed by a line feed (which no folded needle holds), so that one substring search runs over
// a source's whole text and only the page texts it hits become strings again. At about two bytes
// a character it covers thousands of sources where the parsed files number a few dozen.
//
// The copy is a cache kept on disk in a folder of the index folder, stamped with the chunk file's
// size, modification time and inode (an atomic replace always gives a new inode) and built again
// when they change, so that the first search after a start reads one compact file per source
// instead of parsing JSON; the files are mapped, not copied. A file is synced before it takes its
// name, so a crash leaves the old copy or none; its structure is checked when it is mapped, and a
// page's check sum when the page is turned into results, so damage found there makes the copy
// be built again.
struct CompactToken {
    qint64 mtime_ns = 0;
    qint64 size = 0;
    qint64 inode = 0;
    friend bool operator==(const CompactToken&, const CompactToken&) = default;
};

std::optional<CompactToken> examine_compact(const QString& path)
{
    const std::optional<struct stat> info = stat_of(path);
    if (!info)
        return std::nullopt;
    return CompactToken{mtime_ns_of(*info), qint64(info->st_size), qint64(info->st_ino)};
}

struct CompactHeader {
    std::array<char, 8> magic;
    quint64 total_bytes;
    CompactToken token;     // of the chunk file it was built from
    quint64 link_count;     // sorted link ids follow the header
    quint64 page_count;     // then one CompactPage each
    quint64 folded_offset;  // then the foldings, each followed by a line feed
    quint64 folded_bytes;
    quint64 plain_offset;   // then the texts, each followed by its type
    quint64 plain_bytes;
    quint64 sentence_offset;  // then, from the next multiple of 8, the sentences of every page text
    quint64 sentence_count;
    quint64 locale_offset;  // then the locale the sentences were found for, in UTF-8, to the end
    quint64 locale_bytes;
    quint64 mending;        // the line-break hyphen rules and dictionaries its page texts were mended with
};

struct CompactPage {
    qint64 link;
    qint64 page;
    quint64 folded_start;  // in the foldings
    quint64 folded_size;   // without the line feed
    quint64 plain_start;   // in the texts
    quint64 plain_size;
    quint64 checksum;      // of the folding, the text and its type
    quint32 type_size;     // bytes of the type, right after the text
    quint8 has_page;
    quint8 unit_for_unit;
    quint8 sentences_usable;  // 0: the sentences are not pieces of the text, none are stored
    quint8 unused;
    quint64 sentence_first;   // in the sentences, of this text's
    quint32 sentence_count;
    quint32 text_units;       // UTF-16 units of the text, which the sentences' places count
};

// One sentence of a page text, as CompactText::PackedSentence holds it.
struct CompactSentence {
    quint32 at;
    quint32 size;
    quint32 start;
    quint32 end;
    quint8 complete_start;
    quint8 complete_end;
    quint16 unused;
};

static_assert(std::is_trivially_copyable_v<CompactHeader> && std::is_trivially_copyable_v<CompactPage>
              && std::is_trivially_copyable_v<CompactSentence>);
static_assert(sizeof(CompactHeader) % 8 == 0 && sizeof(CompactPage) % 8 == 0 && sizeof(CompactSentence) == 20);

// Copies of an earlier layout (without sentences: "VMFOLD02"; without the mending stamp: "VMFOLD03")
// are not recognised, so they are built again and replaced like any copy that does not fit its
// chunk file.
constexpr std::array<char, 8> COMPACT_MAGIC{'V', 'M', 'F', 'O', 'L', 'D', '0', '4'};

constexpr quint64 compact_align8(quint64 value)
{
    return (value + 7) / 8 * 8;
}

// Covers a page text's folding, its text and type, and its sentences with what says how many
// there are and what their places count, so that a damaged sentence can never cut an excerpt.
quint64 page_checksum(const char* folded, size_t folded_size, const char* plain, size_t plain_size,
                      const CompactPage& page, const CompactSentence* sentences)
{
    const std::array<quint32, 3> shape{page.sentences_usable, page.sentence_count, page.text_units};
    size_t seed = qHashBits(plain, plain_size, qHashBits(folded, folded_size, 0x5eed));
    seed = qHashBits(shape.data(), sizeof(shape), seed);
    if (page.sentence_count > 0)
        seed = qHashBits(sentences, size_t(page.sentence_count) * sizeof(CompactSentence), seed);
    return quint64(seed);
}

// Whether a page text's stored sentences lie inside its `units` UTF-16 units, in order, with
// their flags as written: what a copy is written with and what a mapped copy is checked against.
bool compact_sentences_fit(const CompactSentence* sentences, quint32 count, quint32 units)
{
    quint32 previous_start = 0;
    for (quint32 k = 0; k < count; ++k) {
        const CompactSentence& sentence = sentences[k];
        if (quint64(sentence.at) + sentence.size > units || sentence.start > sentence.end
            || sentence.start < previous_start || sentence.complete_start > 1 || sentence.complete_end > 1
            || sentence.unused != 0)
            return false;
        previous_start = sentence.start;
    }
    return true;
}

class CompactText {
public:
    // A copy over `size` bytes at `data`, or nothing when they do not hold a whole, consistent
    // copy. `mapped` bytes are unmapped with the copy.
    static std::shared_ptr<const CompactText> adopt(const char* data, size_t size, bool mapped, QByteArray owned = {})
    {
        auto copy = std::shared_ptr<CompactText>(new CompactText(data, size, mapped, std::move(owned)));
        if (!copy->consistent())
            return nullptr;
        const CompactHeader& h = copy->header();
        copy->_intact = std::make_unique<std::atomic<bool>[]>(size_t(h.page_count));
        copy->_sentences = std::make_unique<std::atomic<const PageSentences*>[]>(size_t(h.page_count));
        copy->_locale = QString::fromUtf8(data + h.locale_offset, qsizetype(h.locale_bytes));
        return copy;
    }

    ~CompactText()
    {
        for (quint64 k = 0; k < header().page_count; ++k)
            if (const PageSentences* sentences = _sentences[k].load(); sentences != seen_once())
                delete sentences;
        if (_mapped)
            ::munmap(const_cast<char*>(_data), _size);
    }

    // A page text's sentences as offsets: where each lies in the page text (any place holding the
    // same characters), its span and its flags. A frequent word cuts excerpts from every page at
    // every search, and finding the sentences again costs more than the rest of it.
    struct PackedSentence {
        quint32 at;
        quint32 size;
        quint32 start;
        quint32 end;
        bool complete_start;
        bool complete_end;
    };
    struct PageSentences {
        QString locale;      // they were found for
        bool usable = true;  // false: a sentence is not a piece of the page text
        std::vector<PackedSentence> sentences;
    };
    // Sentences found by searches (where the copy's own were found for another locale) are kept
    // from a page's second search on: the first search would only pay for keeping them, and most
    // pages a rare word hits are not searched again.
    static const PageSentences* seen_once()
    {
        static const PageSentences marker;
        return &marker;
    }
    // The sentences of page `page`: those searches found and kept, else those the copy holds, made
    // into a PageSentences on the first call and kept. The page must be intact (page_intact).
    const PageSentences* sentences(const CompactPage& page) const
    {
        const PageSentences* known = found_sentences(page);
        if (known && known != seen_once())
            return known;
        auto stored = std::make_unique<PageSentences>();
        stored->locale = _locale;
        stored->usable = page.sentences_usable != 0;
        stored->sentences.reserve(page.sentence_count);
        const CompactSentence* records = stored_sentences(page);
        for (quint32 k = 0; k < page.sentence_count; ++k)
            stored->sentences.push_back({records[k].at, records[k].size, records[k].start, records[k].end,
                                         records[k].complete_start != 0, records[k].complete_end != 0});
        std::atomic<const PageSentences*>& slot = _sentences[index_of(page)];
        while (!slot.compare_exchange_weak(known, stored.get(), std::memory_order_acq_rel))
            if (known && known != seen_once())
                return known;
        return stored.release();
    }
    // The sentences searches found for page `page` and kept: nothing, seen_once() or them.
    const PageSentences* found_sentences(const CompactPage& page) const
    {
        return _sentences[index_of(page)].load(std::memory_order_acquire);
    }
    // Marks a page searched once; false when it was already.
    bool mark_seen(const CompactPage& page) const
    {
        const PageSentences* expected = nullptr;
        return _sentences[index_of(page)].compare_exchange_strong(expected, seen_once(), std::memory_order_acq_rel);
    }
    // Keeps the sentences found for a page; the first of two threads finding them wins.
    const PageSentences* remember_sentences(const CompactPage& page, std::unique_ptr<PageSentences> found) const
    {
        const PageSentences* expected = seen_once();
        std::atomic<const PageSentences*>& slot = _sentences[index_of(page)];
        if (slot.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel))
            return found.release();
        return expected;
    }
    // The locale the copy's sentences were found for, and those of page `page` (as many as it
    // says; they fit its text once the page is intact).
    const QString& stored_locale() const { return _locale; }
    const CompactSentence* stored_sentences(const CompactPage& page) const
    {
        return reinterpret_cast<const CompactSentence*>(_data + header().sentence_offset) + page.sentence_first;
    }
    CompactText(const CompactText&) = delete;
    CompactText& operator=(const CompactText&) = delete;

    const CompactHeader& header() const { return *reinterpret_cast<const CompactHeader*>(_data); }
    const qint64* links() const { return reinterpret_cast<const qint64*>(_data + sizeof(CompactHeader)); }
    const CompactPage* pages() const
    {
        return reinterpret_cast<const CompactPage*>(_data + sizeof(CompactHeader) + header().link_count * sizeof(qint64));
    }
    const char* folded() const { return _data + header().folded_offset; }
    const char* plain() const { return _data + header().plain_offset; }
    size_t size() const { return _size; }
    bool mapped() const { return _mapped; }
    bool has_link(qint64 link) const
    {
        return std::binary_search(links(), links() + header().link_count, link);
    }
    // Checked once a mapping: a frequent word hits every page at every search, and hashing them
    // all again costs more than cutting their excerpts.
    bool page_intact(const CompactPage& page) const
    {
        std::atomic<bool>& checked = _intact[index_of(page)];
        if (checked.load(std::memory_order_relaxed))
            return true;
        const CompactSentence* sentences = stored_sentences(page);
        const bool intact = page_checksum(folded() + page.folded_start, page.folded_size, plain() + page.plain_start,
                                          page.plain_size + page.type_size, page, sentences)
                                == page.checksum
                            && compact_sentences_fit(sentences, page.sentence_count, page.text_units);
        if (intact)
            checked.store(true, std::memory_order_relaxed);
        return intact;
    }

private:
    CompactText(const char* data, size_t size, bool mapped, QByteArray owned)
        : _data(data), _size(size), _mapped(mapped), _owned(std::move(owned))
    {
    }

    size_t index_of(const CompactPage& page) const { return size_t(&page - pages()); }

    bool consistent() const
    {
        if (_size < sizeof(CompactHeader))
            return false;
        const CompactHeader& h = header();
        constexpr quint64 LIMIT = quint64(1) << 40;
        constexpr quint64 LOCALE_LIMIT = 1024;
        if (h.magic != COMPACT_MAGIC || h.total_bytes != _size || h.link_count > LIMIT || h.page_count > LIMIT
            || h.sentence_count > LIMIT || h.locale_bytes > LOCALE_LIMIT)
            return false;
        const quint64 tables = sizeof(CompactHeader) + h.link_count * sizeof(qint64) + h.page_count * sizeof(CompactPage);
        if (h.folded_offset != tables || h.folded_bytes > _size || h.plain_offset != h.folded_offset + h.folded_bytes
            || h.plain_bytes > _size || h.sentence_offset != compact_align8(h.plain_offset + h.plain_bytes)
            || h.locale_offset != h.sentence_offset + h.sentence_count * sizeof(CompactSentence)
            || h.locale_offset > _size || h.locale_bytes != _size - h.locale_offset)
            return false;
        if (!std::is_sorted(links(), links() + h.link_count))
            return false;
        quint64 next = 0;
        quint64 next_sentence = 0;
        for (quint64 k = 0; k < h.page_count; ++k) {
            const CompactPage& page = pages()[k];
            if (page.folded_start != next || page.folded_size >= h.folded_bytes - next
                || folded()[page.folded_start + page.folded_size] != '\n' || page.plain_start > h.plain_bytes
                || page.plain_size > h.plain_bytes - page.plain_start
                || page.type_size > h.plain_bytes - page.plain_start - page.plain_size)
                return false;
            // Each page's sentences follow the last page's; an unusable page has none.
            if (page.sentence_first != next_sentence || page.sentence_count > h.sentence_count - next_sentence
                || page.sentences_usable > 1 || (page.sentences_usable == 0 && page.sentence_count != 0))
                return false;
            next = page.folded_start + page.folded_size + 1;
            next_sentence += page.sentence_count;
        }
        return next == h.folded_bytes && next_sentence == h.sentence_count;
    }

    const char* _data;
    size_t _size;
    bool _mapped;
    QByteArray _owned;
    QString _locale;
    std::unique_ptr<std::atomic<bool>[]> _intact;  // pages whose check sum held
    std::unique_ptr<std::atomic<const PageSentences*>[]> _sentences;
};

// The sentences of a page text as offsets into it, found for `locale`.
CompactText::PageSentences find_page_sentences(const QString& text, const QString& locale)
{
    CompactText::PageSentences found;
    found.locale = locale;
    const std::vector<SentenceSpan> spans = sentence_spans(text, locale.isEmpty() ? QStringLiteral("other") : locale);
    found.sentences.reserve(spans.size());
    for (const SentenceSpan& span : spans) {
        // A sentence mostly starts where its span does (offsets count code points, the same
        // as units without surrogates): looked for there first.
        qsizetype at = span.text.isEmpty() ? 0 : QStringView(text).indexOf(span.text, std::clamp(span.start, qsizetype(0), text.size()));
        if (at < 0)
            at = QStringView(text).indexOf(span.text);
        if (at < 0 || span.start < 0 || span.end < 0 || text.size() > qsizetype(std::numeric_limits<quint32>::max())) {
            found.usable = false;
            found.sentences.clear();
            break;
        }
        found.sentences.push_back({quint32(at), quint32(span.text.size()), quint32(span.start), quint32(span.end),
                                   span.complete_start, span.complete_end});
    }
    found.sentences.shrink_to_fit();
    return found;
}

// The copy of a search view as it is written to disk, with the sentences of every page text
// found for `locale` (the source's language), so that a search after a start cuts excerpts
// without finding them.
QByteArray compact_bytes(const IndexSearchView& view, const CompactToken& token, const QString& locale)
{
    std::vector<qint64> links(view.links.begin(), view.links.end());
    std::sort(links.begin(), links.end());
    std::vector<QByteArray> folded;
    std::vector<QByteArray> plain;
    std::vector<std::vector<CompactSentence>> sentences(view.texts.size());
    std::vector<bool> usable(view.texts.size(), false);
    folded.reserve(view.texts.size());
    plain.reserve(view.texts.size());
    quint64 folded_bytes = 0;
    quint64 plain_bytes = 0;
    quint64 sentence_count = 0;
    for (size_t k = 0; k < view.texts.size(); ++k) {
        const IndexedText& text = view.texts[k];
        folded.push_back(text.folded.toUtf8());
        plain.push_back(text.text.toUtf8() + text.type.toUtf8());
        folded_bytes += quint64(folded.back().size()) + 1;
        plain_bytes += quint64(plain.back().size());
        const CompactText::PageSentences found = find_page_sentences(text.text, locale);
        std::vector<CompactSentence>& records = sentences[k];
        records.reserve(found.sentences.size());
        for (const CompactText::PackedSentence& sentence : found.sentences)
            records.push_back({sentence.at, sentence.size, sentence.start, sentence.end, quint8(sentence.complete_start),
                               quint8(sentence.complete_end), 0});
        // Sentences out of order are found again by each search rather than stored as they are.
        usable[k] = found.usable && text.text.size() <= qsizetype(std::numeric_limits<quint32>::max())
                    && compact_sentences_fit(records.data(), quint32(records.size()), quint32(text.text.size()));
        if (!usable[k])
            records.clear();
        sentence_count += records.size();
    }
    const QByteArray locale_bytes = locale.toUtf8();
    CompactHeader header{};
    header.magic = COMPACT_MAGIC;
    header.token = token;
    header.mending = line_break_hyphens::mending_stamp();
    header.link_count = links.size();
    header.page_count = view.texts.size();
    header.folded_offset = sizeof(CompactHeader) + links.size() * sizeof(qint64) + view.texts.size() * sizeof(CompactPage);
    header.folded_bytes = folded_bytes;
    header.plain_offset = header.folded_offset + folded_bytes;
    header.plain_bytes = plain_bytes;
    header.sentence_offset = compact_align8(header.plain_offset + plain_bytes);
    header.sentence_count = sentence_count;
    header.locale_offset = header.sentence_offset + sentence_count * sizeof(CompactSentence);
    header.locale_bytes = quint64(locale_bytes.size());
    header.total_bytes = header.locale_offset + header.locale_bytes;
    QByteArray bytes(qsizetype(header.total_bytes), '\0');
    char* out = bytes.data();
    std::memcpy(out + sizeof(CompactHeader), links.data(), links.size() * sizeof(qint64));
    auto* pages = reinterpret_cast<CompactPage*>(out + sizeof(CompactHeader) + links.size() * sizeof(qint64));
    quint64 folded_at = 0;
    quint64 plain_at = 0;
    quint64 sentence_at = 0;
    for (size_t k = 0; k < view.texts.size(); ++k) {
        const IndexedText& text = view.texts[k];
        CompactPage page{};
        page.link = text.link;
        page.page = text.page.value_or(0);
        page.has_page = text.page ? 1 : 0;
        page.unit_for_unit = text.unit_for_unit ? 1 : 0;
        page.folded_start = folded_at;
        page.folded_size = quint64(folded[k].size());
        page.plain_start = plain_at;
        page.type_size = quint32(text.type.toUtf8().size());
        page.plain_size = quint64(plain[k].size()) - page.type_size;
        page.sentences_usable = usable[k] ? 1 : 0;
        page.sentence_first = sentence_at;
        page.sentence_count = quint32(sentences[k].size());
        page.text_units = usable[k] ? quint32(text.text.size()) : 0;
        page.checksum = page_checksum(folded[k].constData(), size_t(folded[k].size()), plain[k].constData(),
                                      size_t(plain[k].size()), page, sentences[k].data());
        std::memcpy(out + header.folded_offset + folded_at, folded[k].constData(), size_t(folded[k].size()));
        out[header.folded_offset + folded_at + page.folded_size] = '\n';
        std::memcpy(out + header.plain_offset + plain_at, plain[k].constData(), size_t(plain[k].size()));
        if (!sentences[k].empty())
            std::memcpy(out + header.sentence_offset + sentence_at * sizeof(CompactSentence), sentences[k].data(),
                        sentences[k].size() * sizeof(CompactSentence));
        folded_at += page.folded_size + 1;
        plain_at += quint64(plain[k].size());
        sentence_at += sentences[k].size();
        std::memcpy(&pages[k], &page, sizeof(page));
    }
    std::memcpy(out + header.locale_offset, locale_bytes.constData(), size_t(locale_bytes.size()));
    std::memcpy(out, &header, sizeof(header));
    return bytes;
}

QString compact_dir()
{
    return QDir(get_paths().index_dir).filePath(QStringLiteral("folded"));
}

QString compact_path(qint64 source_id)
{
    return QDir(compact_dir()).filePath(QStringLiteral("source_%1.folded").arg(source_id));
}

// The copy in the file at `path` when it was built from the chunk file as `token` finds it, its page
// texts mended as they are mended now: a copy made before a dictionary was installed, or under
// other hyphen rules, would show the search excerpts other words than a copied passage shows.
std::shared_ptr<const CompactText> map_compact_file(const QString& path, const CompactToken& token)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    CompactHeader header{};
    void* data = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && size_t(info.st_size) >= sizeof(CompactHeader)
        && ::pread(fd, &header, sizeof(header), 0) == ssize_t(sizeof(header)) && header.magic == COMPACT_MAGIC
        && header.token == token && header.total_bytes == quint64(info.st_size)
        && header.mending == line_break_hyphens::mending_stamp())
        data = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
        return nullptr;
#ifdef MADV_POPULATE_READ
    // Every search reads the foldings whole: one call maps them in rather than a fault a page.
    if (header.folded_offset <= header.plain_offset && header.plain_offset <= quint64(info.st_size)) {
        const quint64 page_size = quint64(::sysconf(_SC_PAGESIZE));
        const quint64 start = header.folded_offset / page_size * page_size;
        ::madvise(static_cast<char*>(data) + start, size_t(header.plain_offset - start), MADV_POPULATE_READ);
    }
#endif
    auto copy = CompactText::adopt(static_cast<const char*>(data), size_t(info.st_size), true);
    if (!copy)
        ::munmap(data, size_t(info.st_size));
    return copy;
}

// Replaces the file at `path` with `bytes` in one rename; false when that cannot be done.
bool write_compact_file(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QFileInfo info(path);
    const QString temporary = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.'
                              + QString::number(QCoreApplication::applicationPid()) + u'.'
                              + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp");
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t step = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            break;
        written += step;
    }
    const bool synced = written == bytes.size() && ::fdatasync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed || ::rename(name.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(name.constData());
        return false;
    }
    return true;
}

// Mapped copies, by source id. Mapped bytes are file pages the system
// may drop and read again, so they are bounded well above what a heap cache could hold; copies
// held in memory (their file could not be written) count against the smaller bound.
struct CompactCache {
    QMutex mutex;
    std::list<std::pair<qint64, std::shared_ptr<const CompactText>>> order;  // least recently used first
    QHash<qint64, std::list<std::pair<qint64, std::shared_ptr<const CompactText>>>::iterator> index;
    qint64 mapped_total = 0;
    qint64 held_total = 0;

    void remove_locked(qint64 key)
    {
        const auto found = index.find(key);
        if (found == index.end())
            return;
        const CompactText& copy = *found.value()->second;
        (copy.mapped() ? mapped_total : held_total) -= qint64(copy.size());
        order.erase(found.value());
        index.erase(found);
    }
    void clear_locked()
    {
        order.clear();
        index.clear();
        mapped_total = 0;
        held_total = 0;
    }
};

CompactCache& compact_cache()
{
    static CompactCache cache;
    return cache;
}

std::atomic<bool> compact_copies_enabled{true};
// Page texts of folded copies whose sentences a search had to find (tests and benchmarks).
std::atomic<qint64> search_engine_sentence_findings{0};

// The source id in the name of a chunk file at `path`.
std::optional<qint64> chunk_file_source_id(const QString& path)
{
    static const QString prefix = QStringLiteral("source_");
    static const QString suffix = QStringLiteral("_meta.json");
    const QString name = QFileInfo(path).fileName();
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return std::nullopt;
    bool ok = false;
    const qint64 id = QStringView(name).sliced(prefix.size(), name.size() - prefix.size() - suffix.size()).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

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

// The link ids of each chunk file token, so that the workspace's per-refresh test of every source
// does not need the parsed file once the index-file cache has evicted it.
struct LinkSetCache {
    QMutex mutex;
    QHash<QString, std::pair<FileToken, QSet<qint64>>> sets;
};

LinkSetCache& link_set_cache()
{
    static LinkSetCache cache;
    return cache;
}

constexpr qsizetype LINK_SET_CACHE_MAX = 8192;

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

// ---- Per-source locks ----------------------------------------------------------------------------

std::mutex& source_index_lock(qint64 source_id)
{
    static std::mutex guard;
    static std::map<qint64, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[source_id];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

// ---- Page OCR seam -------------------------------------------------------------------------------

QMutex& page_ocr_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<const PageOcrFunction>& page_ocr_slot()
{
    static std::shared_ptr<const PageOcrFunction> slot;
    return slot;
}

// Indexing and the live scan read scanned pages at this scale with the early-stopping profile.
PageOcrText recognise_page(const QString& path, int page_index, const QString& language,
                           const CancelCallback& should_cancel)
{
    const PdfDocument document = PdfDocument::open(path);
    const PdfPage page = document.page(page_index);
    const PageOCRResult result = extract_page_ocr_text(&page, path, page_index, language, 3.1,
                                                       QStringLiteral("balanced"), should_cancel);
    return {result.ocr_text, result.lang_string, result.detected_scripts, result.fallback_used, result.no_pass_ran};
}

PageOcrText run_page_ocr(const QString& path, int page_index, const QString& language,
                         const CancelCallback& should_cancel)
{
    std::shared_ptr<const PageOcrFunction> function;
    {
        QMutexLocker lock(&page_ocr_mutex());
        function = page_ocr_slot();
    }
    if (!function || !*function)
        function = std::make_shared<const PageOcrFunction>(recognise_page);
    try {
        return (*function)(path, page_index, language, should_cancel ? should_cancel : CancelCallback([] { return false; }));
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Warning, QStringLiteral("Page OCR failed for %1 page %2").arg(path).arg(page_index), e);
        return {};
    }
}

// Page OCR is tried on a page that shows an image and has too little native text.
bool page_needs_ocr(const PdfPage& page, const QString& normalized_native, int min_native_chars)
{
    try {
        return should_ocr_page(&page, normalized_native, std::nullopt, min_native_chars);
    } catch (const std::exception&) {
        return false;
    }
}

inline bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
           || (c >= 0xF900 && c <= 0xFAFF);
}

// Case folding of every BMP code unit on its own, built once: case folding maps each code point
// independently, so a text folds unit by unit from this table (surrogate pairs excepted) exactly
// as it folds whole. Full foldings of BMP characters are at most three units long. The search
// folding drops U+0307; the plain one (duplicate keys) keeps it.
struct FoldedUnit {
    std::array<char16_t, 3> units{};
    quint8 size = 0;
};

using FoldTable = std::array<FoldedUnit, 0x10000>;

std::unique_ptr<FoldTable> build_fold_table(bool drop_dot_above)
{
    auto built = std::make_unique<FoldTable>();
    for (char32_t c = 0; c < 0x10000; ++c) {
        FoldedUnit& slot = (*built)[c];
        const UChar source = UChar(c);
        if (c >= 0xD800 && c <= 0xDFFF) {
            slot.units[0] = source;
            slot.size = 1;
            continue;
        }
        std::array<UChar, 8> folded{};
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = u_strFoldCase(folded.data(), int32_t(folded.size()), &source, 1, U_FOLD_CASE_DEFAULT, &error);
        if (U_FAILURE(error) || length > int32_t(folded.size()))
            throw Error(QStringLiteral("Case folding failed for U+%1").arg(quint32(c), 4, 16, QLatin1Char('0')));
        for (int32_t k = 0; k < length; ++k) {
            if (drop_dot_above && folded[size_t(k)] == 0x0307)
                continue;
            if (slot.size == slot.units.size())
                throw Error(QStringLiteral("Unexpected case folding length for U+%1").arg(quint32(c), 4, 16, QLatin1Char('0')));
            slot.units[slot.size++] = folded[size_t(k)];
        }
    }
    return built;
}

const FoldTable& bmp_search_folds()
{
    static const std::unique_ptr<FoldTable> table = build_fold_table(true);
    return *table;
}

const FoldTable& bmp_case_folds()
{
    static const std::unique_ptr<FoldTable> table = build_fold_table(false);
    return *table;
}

bool is_pair_at(const char16_t* units, qsizetype n, qsizetype k)
{
    return QChar::isHighSurrogate(units[k]) && k + 1 < n && QChar::isLowSurrogate(units[k + 1]);
}

QString fold_pair(const char16_t* pair, bool search)
{
    const QString value(reinterpret_cast<const QChar*>(pair), 2);
    return search ? SearchEngine::_search_fold(value) : text::casefold(value);
}

// The search folding of a text (`search`), or its full case folding.
QString fold_units(const QString& text, bool search = true)
{
    const FoldTable& table = search ? bmp_search_folds() : bmp_case_folds();
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    // The folded size first, so that the text is written into a buffer of its exact size: a
    // buffer for the longest foldings would be three times the text and, for page texts on
    // several threads, keep the allocator growing and returning memory.
    qsizetype size = 0;
    bool pairs = false;
    for (qsizetype k = 0; k < n; ++k) {
        if (QChar::isSurrogate(units[k]) && is_pair_at(units, n, k)) {
            pairs = true;
            break;
        }
        size += table[units[k]].size;
    }
    if (pairs) {
        size = 0;
        for (qsizetype k = 0; k < n; ++k) {
            if (is_pair_at(units, n, k)) {
                size += fold_pair(units + k, search).size();
                ++k;
            } else {
                size += table[units[k]].size;
            }
        }
    }
    QString folded(size, Qt::Uninitialized);
    auto* write = reinterpret_cast<char16_t*>(folded.data());
    for (qsizetype k = 0; k < n; ++k) {
        if (pairs && is_pair_at(units, n, k)) {
            const QString piece = fold_pair(units + k, search);
            write = std::copy(piece.utf16(), piece.utf16() + piece.size(), write);
            ++k;
            continue;
        }
        const FoldedUnit& slot = table[units[k]];
        for (quint8 j = 0; j < slot.size; ++j)
            *write++ = slot.units[j];
    }
    return folded;
}

QString search_fold_units(const QString& text)
{
    return fold_units(text, true);
}

// The match ranges of a folded needle in a text; `folded`, when given, is the text's search
// folding. Matches are found in the folded text and their ends mapped back to code points in one
// walk over the text, so no position table the size of the folded text is built.
std::vector<MatchRange> tracked_match_ranges(const QString& text, const QString& needle, const QString* folded = nullptr)
{
    std::vector<MatchRange> ranges;
    if (text.isEmpty() || needle.isEmpty())
        return ranges;
    QString own;
    if (!folded) {
        own = search_fold_units(text);
        folded = &own;
    }
    // Folded positions of every match's first and last unit, ascending.
    std::vector<qsizetype> ends;
    for (qsizetype from = 0;;) {
        const qsizetype at = folded->indexOf(needle, from);
        if (at < 0)
            break;
        from = at + needle.size();
        ends.push_back(at);
        ends.push_back(from - 1);
    }
    if (ends.empty())
        return ranges;

    const FoldTable& table = bmp_search_folds();
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    qsizetype k = 0;           // code unit of the current character
    qsizetype code_point = 0;  // its code-point index
    qsizetype used = 0;        // folded units of the characters before it
    qsizetype width = -1;      // folded units of the current character, -1 until measured
    qsizetype step = 1;        // its code units
    std::vector<qsizetype> origin(ends.size());
    for (size_t e = 0; e < ends.size(); ++e) {
        for (;;) {
            if (width < 0) {
                if (is_pair_at(units, n, k)) {
                    width = fold_pair(units + k, true).size();
                    step = 2;
                } else {
                    width = table[units[k]].size;
                    step = 1;
                }
            }
            if (ends[e] < used + width)
                break;
            used += width;
            k += step;
            ++code_point;
            width = -1;
        }
        origin[e] = code_point;
    }
    ranges.reserve(ends.size() / 2);
    for (size_t e = 0; e < ends.size(); e += 2) {
        const MatchRange range{origin[e], origin[e + 1] + 1};
        if (ranges.empty() || ranges.back() != range)
            ranges.push_back(range);
    }
    return ranges;
}

bool is_blank_unit(char16_t u)
{
    if (u < 0x80)
        return u == u' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
    return text::is_space(char32_t(u));
}

QString row_text(const Row& row, const QString& column)
{
    return row.contains(column) ? row.value(column).toString() : QString();
}

Json chunk_entry(qint64 source_id, qint64 link, int page, qint64 chunk_index, const QString& type,
                 const QString& chunk_text, const PageOcrText* ocr = nullptr)
{
    Json entry = Json::object();
    entry["source_id"] = source_id;
    entry["project_source_id"] = link;
    entry["page_number"] = page;
    entry["chunk_index"] = chunk_index;
    entry["type"] = json::to_utf8(type);
    if (ocr) {
        entry["ocr_lang"] = json::to_utf8(ocr->lang_string);
        Json scripts = Json::array();
        for (const QString& script : ocr->detected_scripts)
            scripts.push_back(json::to_utf8(script));
        entry["ocr_scripts"] = scripts;
        entry["ocr_fallback_used"] = ocr->fallback_used.value_or(true);
    }
    entry["chunk_text"] = json::to_utf8(chunk_text);
    return entry;
}

// ---- Indexing steps ----------------------------------------------------------------------------------

std::vector<Json> extract_pdf_chunks(qint64 source_id, qint64 link, const QString& file_path, const QString& language,
                                     const StatusCallback& status_callback, const CancelCallback& should_cancel,
                                     bool* ocr_owed = nullptr)
{
    std::vector<Json> chunks;
    try {
        const PdfDocument document = PdfDocument::open(file_path);
        const int total = document.page_count();
        qint64 counter = 0;
        for (int index = 0; index < total; ++index) {
            check_index_cancel(should_cancel);
            const PdfPage page = document.page(index);
            const QString native = SearchEngine::_normalize_text(page.text());
            for (const QString& piece : SearchEngine::_chunk_text(native))
                chunks.push_back(chunk_entry(source_id, link, index, counter++, QStringLiteral("pdf_text"), piece));
            if (!page_needs_ocr(page, native, 120))
                continue;
            if (status_callback)
                status_callback(progress_text(QStringLiteral("indexing_ocr_progress"),
                                              QStringLiteral("OCR indexing page {current}/{total}"), index + 1, total));
            const PageOcrText ocr = run_page_ocr(file_path, index, language, should_cancel);
            check_index_cancel(should_cancel);
            if (ocr.no_pass_ran && ocr_owed)
                *ocr_owed = true;
            const QString extra = SearchEngine::_dedupe_ocr_text_against_native(ocr.ocr_text, native);
            if (extra.isEmpty())
                continue;
            for (const QString& piece : SearchEngine::_chunk_text(extra))
                chunks.push_back(chunk_entry(source_id, link, index, counter++, QStringLiteral("ocr_text"), piece, &ocr));
        }
    } catch (const SearchIndexingError&) {
        throw;
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error, QStringLiteral("PDF chunk extraction failed for %1").arg(file_path), e);
        throw;
    }
    return chunks;
}

void append_annotation_chunks(std::vector<Json>& chunks, qint64 source_id, qint64 link)
{
    struct Kind {
        const char* table;
        const char* column;
        const char* type;
        const char* failure;
    };
    static const Kind kinds[] = {
        {"highlights", "highlighted_text", "highlight", "Failed to load highlights for project_source_id=%1"},
        {"notes", "note_text", "note", "Failed to load notes for project_source_id=%1"},
    };
    for (const Kind& kind : kinds) {
        std::vector<Row> rows;
        try {
            rows = DatabaseManager::connect()
                       ->execute(QStringLiteral("SELECT page_number, %1 AS body FROM %2 WHERE project_source_id = ? ORDER BY id")
                                     .arg(QLatin1String(kind.column), QLatin1String(kind.table)),
                                 {link})
                       .fetchall();
        } catch (const std::exception& e) {
            search_engine_log.exception(LogLevel::Error, QString::fromLatin1(kind.failure).arg(link), e);
            continue;
        }
        qint64 position = 0;
        for (const Row& row : rows) {
            const QString body = SearchEngine::_normalize_text(row.value(QStringLiteral("body")).toString());
            const qint64 index = position++;
            if (body.isEmpty())
                continue;
            chunks.push_back(chunk_entry(source_id, link, row.value(QStringLiteral("page_number")).toInt(), index,
                                         QString::fromLatin1(kind.type), body));
        }
    }
}

std::shared_ptr<const IndexSearchView> build_search_view(const Json& array);

// `locale` is the source's language, which the folded copy's sentences are found for.
void write_index_metadata_atomic(const QString& path, const Json& array, const QString& locale)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QFileInfo info(path);
    const QString temporary = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.'
                              + QString::number(QCoreApplication::applicationPid()) + u'.'
                              + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp");
    QByteArray bytes = json::dump_bytes(array, json::DumpOptions::pretty(2, false));
    bytes.append('\n');
    fs::write_file_atomic(path, bytes, temporary);
    if (const auto token = examine(path)) {
        {
            // The token alone cannot tell this file from the one before within one timestamp tick.
            if (const std::optional<qint64> source_id = chunk_file_source_id(path)) {
                CompactCache& copies = compact_cache();
                QMutexLocker lock(&copies.mutex);
                copies.remove_locked(*source_id);
            }
        }
        store_cached_metadata(resolved_path(path), *token, std::make_shared<const Json>(array));
        // The folded copy is written with the file, so that the first search after indexing
        // reads it rather than the file; when that fails, the search builds it.
        const std::optional<qint64> source_id = chunk_file_source_id(path);
        const std::optional<CompactToken> stamp = examine_compact(path);
        if (compact_copies_enabled && source_id && stamp)
            write_compact_file(compact_path(*source_id), compact_bytes(*build_search_view(array), *stamp, locale));
        // Two writes within one timestamp tick can leave size and time alike: record the new
        // link set here rather than trust the token alone.
        LinkSetCache& sets = link_set_cache();
        QMutexLocker lock(&sets.mutex);
        if (sets.sets.size() >= LINK_SET_CACHE_MAX)
            sets.sets.clear();
        sets.sets.insert(path, {*token, link_ids_of(array)});
    }
}

// ---- Search steps ------------------------------------------------------------------------------------

struct SourceVisit {
    qint64 source_id = 0;
    QSet<qint64> links;
    QString title;
    QString file_path;
    QString language;
    bool unreadable = false;
};

// A result and the text it was cut from: the results of one text never repeat each other.
struct Hit {
    ExactSearchResult result;
    quint32 text = 0;
};

QString fold_key(const QString& text);

// Two hits are the same when all of these are equal; `text` is the normalised, case-folded
// excerpt text.
struct DuplicateKey {
    qint64 source_id = 0;
    qint64 link = 0;
    std::optional<int> page;
    QString type;
    QString text;
    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

size_t qHash(const DuplicateKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.source_id, key.link, key.page.has_value(), key.page.value_or(0), key.type, key.text);
}

// Merges duplicate hits of one batch in place: the higher score stays, on a tie the first found,
// at the place of the first found. Duplicates share their source and type, and a source's chunk
// file hits, its highlight and note rows and its live scan come in batches of their own whose
// types never meet (a live scan only runs for a source whose chunk file gave nothing), so merging
// batch by batch equals merging them all together. The excerpts of one text are distinct already,
// so excerpt keys are folded only where hits of several texts share a source, link, page and type.
void merge_duplicates(std::vector<Hit>& hits)
{
    if (hits.size() < 2)
        return;
    const auto place_of = [](const ExactSearchResult& result, QString text) {
        return DuplicateKey{result.source_id, result.project_source_id, result.page_number,
                            result.type.isEmpty() ? QStringLiteral("pdf_text") : result.type, std::move(text)};
    };
    // The texts seen at each place; a text's hits are consecutive.
    QHash<DuplicateKey, std::pair<quint32, bool>> texts_at;  // first text, whether another one follows
    for (size_t k = 0; k < hits.size(); ++k) {
        if (k > 0 && hits[k].text == hits[k - 1].text)
            continue;
        DuplicateKey place = place_of(hits[k].result, {});
        const auto found = texts_at.find(place);
        if (found == texts_at.end())
            texts_at.insert(std::move(place), {hits[k].text, false});
        else if (found->first != hits[k].text)
            found->second = true;
    }
    bool shared = false;
    for (const auto& seen : std::as_const(texts_at))
        shared = shared || seen.second;
    if (!shared)
        return;
    std::vector<size_t> chosen;
    chosen.reserve(hits.size());
    QHash<DuplicateKey, size_t> slot;
    for (size_t k = 0; k < hits.size(); ++k) {
        const ExactSearchResult& result = hits[k].result;
        if (!texts_at.value(place_of(result, {})).second) {
            chosen.push_back(k);
            continue;
        }
        DuplicateKey key = place_of(result, fold_key(result.chunk_text));
        const auto found = slot.constFind(key);
        if (found == slot.constEnd()) {
            slot.insert(std::move(key), chosen.size());
            chosen.push_back(k);
        } else if (result.score > hits[chosen[found.value()]].result.score) {
            chosen[found.value()] = k;
        }
    }
    if (chosen.size() == hits.size() && std::is_sorted(chosen.begin(), chosen.end()))
        return;
    std::vector<Hit> kept;
    kept.reserve(chosen.size());
    for (const size_t k : chosen)
        kept.push_back(std::move(hits[k]));
    hits = std::move(kept);
}

// Whether every unit of `text` folds to one unit, the same in the search folding and in the case
// folding of duplicate keys: then code points, units and folded units share their offsets, and a
// piece of the text folds to the same piece of its folding.
bool folds_unit_for_unit(const QString& text)
{
    const FoldTable& search = bmp_search_folds();
    const FoldTable& plain = bmp_case_folds();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            continue;  // ASCII letters fold to their lower case
        if (c.isSurrogate() || search[u].size != 1 || plain[u].size != 1 || search[u].units[0] != plain[u].units[0])
            return false;
    }
    return true;
}

// A page text prepared for excerpts: normalised, with its search folding and whether it folds
// unit for unit.
struct FoldedText {
    const QString& text;
    const QString& folded;
    bool unit_for_unit;
};

// The match ranges of a needle in a text folding unit for unit: folded offsets are code points.
std::vector<MatchRange> unit_match_ranges(QStringView folded, const QString& needle)
{
    std::vector<MatchRange> ranges;
    for (qsizetype from = 0;;) {
        const qsizetype at = folded.indexOf(needle, from);
        if (at < 0)
            return ranges;
        from = at + needle.size();
        ranges.emplace_back(at, from);
    }
}

// The matches of a needle in the piece [at, at + size) of a text folding unit for unit, taken
// from the matches of the whole text, which the search of the piece alone finds as well unless
// one of them starts before the piece and ends inside it; `piece` is searched then.
std::vector<MatchRange> matches_within(const std::vector<MatchRange>& matches, qsizetype at, qsizetype size,
                                       QStringView piece, const QString& needle)
{
    auto first = std::lower_bound(matches.begin(), matches.end(), at,
                                  [](const MatchRange& match, qsizetype value) { return match.first < value; });
    if (first != matches.begin() && std::prev(first)->second > at)
        return unit_match_ranges(piece, needle);
    std::vector<MatchRange> ranges;
    for (; first != matches.end() && first->second <= at + size; ++first)
        ranges.emplace_back(first->first - at, first->second - at);
    return ranges;
}

// The excerpts of a text that is already normalised. `prepared`, when given, holds the same text
// with its search folding.
void excerpts_of_normalized(const QString& text, const QString& needle, const QString& locale,
                            std::vector<ExactSearchExcerpt>& excerpts, const FoldedText* prepared = nullptr,
                            const std::vector<SentenceSpan>* known_spans = nullptr)
{
    if (text.isEmpty() || needle.isEmpty())
        return;
    const bool unit_for_unit = prepared && prepared->unit_for_unit;
    const std::vector<MatchRange> matches =
        unit_for_unit ? unit_match_ranges(prepared->folded, needle)
        : prepared    ? tracked_match_ranges(text, needle, &prepared->folded)
                      : SearchEngine::_casefold_match_ranges(text, needle);
    if (matches.empty())
        return;
    std::vector<SentenceSpan> found_spans;
    if (!known_spans)
        found_spans = sentence_spans(text, locale.isEmpty() ? QStringLiteral("other") : locale);
    const std::vector<SentenceSpan>& spans = known_spans ? *known_spans : found_spans;
    if (spans.empty()) {
        excerpts.push_back({text, matches, true, true});
        return;
    }
    // Spans follow each other through the text, so the ones a match overlaps are consecutive and
    // the first of them never lies before the first of the previous match.
    const bool ordered = std::is_sorted(spans.begin(), spans.end(), [](const SentenceSpan& a, const SentenceSpan& b) {
        return a.start < b.start || a.end < b.end;
    });
    // Excerpt keys already kept: pieces of the text's folding where the excerpt is a piece of a
    // text folding unit for unit, else keys folded apart (kept alive in `folded_keys`).
    QSet<QStringView> seen;
    std::list<QString> folded_keys;
    size_t cursor = 0;
    // Frequent words match many times in one sentence: a match that leads to the same spans as the
    // one before gives the same excerpt, which was kept or skipped already.
    std::pair<qsizetype, qsizetype> previous{-2, -2};
    for (const auto& [match_start, match_end] : matches) {
        qsizetype first = -1;
        qsizetype last = -1;
        if (ordered) {
            while (cursor < spans.size() && spans[cursor].end <= match_start)
                ++cursor;
            for (size_t k = cursor; k < spans.size() && spans[k].start < match_end; ++k) {
                if (spans[k].end > match_start) {
                    if (first < 0)
                        first = qsizetype(k);
                    last = qsizetype(k);
                }
            }
        } else {
            for (qsizetype k = 0; k < qsizetype(spans.size()); ++k) {
                if (spans[size_t(k)].start < match_end && spans[size_t(k)].end > match_start) {
                    if (first < 0)
                        first = k;
                    last = k;
                }
            }
        }
        if (std::pair(first, last) == previous)
            continue;
        previous = {first, last};
        ExactSearchExcerpt excerpt;
        if (first < 0) {
            excerpt = {text, {}, true, true};
        } else {
            qsizetype size = last - first;
            for (qsizetype k = first; k <= last; ++k)
                size += spans[size_t(k)].text.size();
            QString joined;
            joined.reserve(size);
            for (qsizetype k = first; k <= last; ++k) {
                if (k > first)
                    joined.append(u' ');
                joined.append(spans[size_t(k)].text);
            }
            excerpt.text = text::strip(joined);
            excerpt.natural_start = spans[size_t(first)].complete_start;
            excerpt.natural_end = spans[size_t(last)].complete_end;
        }
        if (excerpt.text.isEmpty())
            continue;
        // A sentence's text ends where its span does. When the excerpt is the piece of the text
        // from its first sentence on (single blanks between its sentences, no page marker left
        // out), that piece is normalised already and, folding unit for unit, its key and its
        // search folding are the same piece of the text's folding.
        if (unit_for_unit && first >= 0) {
            const qsizetype at = spans[size_t(first)].end - spans[size_t(first)].text.size();
            const QStringView piece = at >= 0 && at + excerpt.text.size() <= text.size()
                                          ? QStringView(text).sliced(at, excerpt.text.size())
                                          : QStringView();
            if (!piece.isNull() && piece == excerpt.text) {
                const QStringView key = QStringView(prepared->folded).sliced(at, excerpt.text.size());
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                excerpt.match_ranges = matches_within(matches, at, excerpt.text.size(), key, needle);
                excerpts.push_back(std::move(excerpt));
                continue;
            }
        }
        const QString normalized = SearchEngine::_normalize_text(excerpt.text);
        QString key = fold_units(normalized, false);
        if (seen.contains(key))
            continue;
        const QString& kept = folded_keys.emplace_back(std::move(key));
        seen.insert(kept);
        // The search folding is the key without U+0307, so a key without one serves as the
        // excerpt's search folding.
        const QString* excerpt_folded = prepared && first < 0 ? &prepared->folded : nullptr;
        if (first >= 0)
            excerpt_folded = normalized.constData() == excerpt.text.constData() && !kept.contains(QChar(0x0307)) ? &kept : nullptr;
        excerpt.match_ranges = tracked_match_ranges(excerpt.text, needle, excerpt_folded);
        excerpts.push_back(std::move(excerpt));
    }
}

// `prepared`, when given, is `text` normalised with its search folding; `text_id` tells the
// texts of one batch apart.
void add_results_for_text(std::vector<Hit>& out, const QString& text, const QString& needle, const SourceVisit& source,
                          std::optional<int> page, double score, const QString& type, qint64 link, quint32 text_id,
                          const FoldedText* prepared = nullptr)
{
    std::vector<ExactSearchExcerpt> excerpts;
    excerpts_of_normalized(prepared ? text : SearchEngine::_normalize_text(text), needle, source.language, excerpts,
                           prepared);
    const QString display_type = exact_display_type(type);
    for (ExactSearchExcerpt& excerpt : excerpts) {
        Hit& hit = out.emplace_back();
        hit.text = text_id;
        ExactSearchResult& result = hit.result;
        result.source_id = source.source_id;
        result.source_title = source.title;
        result.chunk_text = std::move(excerpt.text);
        result.match_ranges = std::move(excerpt.match_ranges);
        result.natural_start = excerpt.natural_start;
        result.natural_end = excerpt.natural_end;
        result.display_type = display_type;
        result.page_number = page;
        result.score = score;
        result.type = type;
        result.project_source_id = link;
    }
}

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
    if (bmp_only) {
        QString merged;
        qsizetype total = 0;
        for (const QString& chunk : chunks)
            total += chunk.size() + 1;
        merged.reserve(total);
        for (const QString& piece : chunks) {
            if (merged.isEmpty()) {
                merged = piece;
                merged.reserve(total);
                continue;
            }
            qsizetype size = std::min({merged.size(), piece.size(), qsizetype(SearchEngine::CHUNK_OVERLAP + 4)});
            for (; size >= 8; --size) {
                if (QStringView(merged).last(size) == QStringView(piece).first(size))
                    break;
            }
            if (size >= 8) {
                merged.append(QStringView(piece).sliced(size));
            } else {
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
        const Json* entry;
    };
    std::vector<Item> items;
    items.reserve(array.size());
    for (size_t k = 0; k < array.size(); ++k) {
        const Json& entry = array[k];
        if (!entry.is_object())
            continue;
        const qint64 link = optional_int(entry, "project_source_id").value_or(-1);
        view->links.insert(link);
        const auto type_value = entry.find("type");
        const QString type = type_value != entry.end() && type_value->is_string()
                                 ? json::to_qstring(type_value->get<std::string>())
                                 : QStringLiteral("pdf_text");
        items.push_back({link == 0 ? -1 : link, optional_int(entry, "page_number"), type,
                         optional_int(entry, "chunk_index").value_or(0), k, &entry});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::tuple(a.link, a.page.value_or(0), a.type, a.chunk_index, a.position)
               < std::tuple(b.link, b.page.value_or(0), b.type, b.chunk_index, b.position);
    });

    struct Group {
        qint64 link;
        std::optional<qint64> page;
        QString type;
        QStringList chunks;
    };
    std::vector<Group> groups;
    std::map<std::tuple<qint64, bool, qint64, QString>, size_t> group_of;
    for (const Item& item : items) {
        if (item.type == u"highlight" || item.type == u"note")
            continue;
        const auto chunk_text = item.entry->find("chunk_text");
        if (chunk_text == item.entry->end() || !chunk_text->is_string())
            continue;
        const std::string& utf8 = chunk_text->get_ref<const std::string&>();
        const QString body = SearchEngine::_normalize_text(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
        if (body.isEmpty())
            continue;
        const qint64 stored_link = optional_int(*item.entry, "project_source_id").value_or(-1);
        const auto key = std::tuple(stored_link, item.page.has_value(), item.page.value_or(0), item.type);
        const auto [found, added] = group_of.try_emplace(key, groups.size());
        if (added)
            groups.push_back({stored_link, item.page, item.type, {}});
        groups[found->second].chunks << body;
    }
    view->texts.reserve(groups.size());
    for (Group& group : groups) {
        IndexedText text;
        text.link = group.link;
        text.page = group.page;
        text.type = std::move(group.type);
        text.text = merge_normalized_chunks(group.chunks);
        text.folded = search_fold_units(text.text);
        text.folded.squeeze();
        text.unit_for_unit = folds_unit_for_unit(text.text);
        view->texts.push_back(std::move(text));
    }
    return view;
}

// The needle as the folded copies hold text, or nothing when they cannot answer for it: UTF-8
// cannot carry a lone surrogate, and a line feed would reach across page texts.
QByteArray compact_needle(const QString& needle)
{
    for (qsizetype k = 0; k < needle.size(); ++k) {
        const QChar c = needle.at(k);
        if (c.isHighSurrogate() && k + 1 < needle.size() && needle.at(k + 1).isLowSurrogate())
            ++k;
        else if (c.isSurrogate() || c == u'\n')
            return {};
    }
    return needle.toUtf8();
}

// The search view of a source's chunk file, kept beside the parsed array in the index-file cache
// (so under its bounds); a file the cache does not hold is read and derived anew.
std::shared_ptr<const IndexSearchView> load_search_view(qint64 source_id)
{
    static const auto empty = std::make_shared<const IndexSearchView>();
    const std::shared_ptr<const Json> array = SearchEngine::_load_index_metadata(source_id);
    if (!array || array->empty())
        return empty;
    MetadataCache& cache = metadata_cache();
    const QString key = resolved_path(SearchEngine::_index_file_path(source_id));
    // Only an entry still holding this very array may keep what was derived from it.
    const auto cached_entry = [&]() -> MetadataEntry* {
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
        view = build_search_view(*array);
        QMutexLocker lock(&cache.mutex);
        if (MetadataEntry* entry = cached_entry()) {
            entry->view = view;
            token = entry->token;
        }
    }
    return view;
}

// Keeps `copy` as the most recently used copy of the chunk file of source `key`.
void remember_compact(qint64 key, std::shared_ptr<const CompactText> copy)
{
    if (!copy->mapped() && qint64(copy->size()) > SearchEngine::_DIGEST_CACHE_MAX_BYTES)
        return;
    CompactCache& cache = compact_cache();
    QMutexLocker lock(&cache.mutex);
    cache.remove_locked(key);
    (copy->mapped() ? cache.mapped_total : cache.held_total) += qint64(copy->size());
    cache.order.emplace_back(key, std::move(copy));
    cache.index.insert(key, std::prev(cache.order.end()));
    while (!cache.order.empty()
           && (cache.mapped_total > SearchEngine::_COMPACT_MAPPED_MAX_BYTES
               || cache.held_total > SearchEngine::_DIGEST_CACHE_MAX_BYTES
               || cache.order.size() > size_t(SearchEngine::_COMPACT_MAPPED_MAX_FILES)))
        cache.remove_locked(cache.order.front().first);
}

// The folded copy of the source's chunk file as the file now reads: from memory, from its file
// on disk, or built from the parsed chunk file (and written for the next start) with its sentences
// found for `locale`. Nothing when the chunk file is missing, unusable or changed while it was read.
std::shared_ptr<const CompactText> compact_copy(qint64 source_id, const QString& locale)
{
    const QString path = SearchEngine::_index_file_path(source_id);
    const std::optional<CompactToken> token = examine_compact(path);
    if (!token)
        return nullptr;
    const qint64 key = source_id;
    {
        CompactCache& cache = compact_cache();
        QMutexLocker lock(&cache.mutex);
        const auto found = cache.index.find(key);
        if (found != cache.index.end()) {
            if (found.value()->second->header().token == *token) {
                cache.order.splice(cache.order.end(), cache.order, found.value());
                return found.value()->second;
            }
            cache.remove_locked(key);
        }
    }
    const QString file = compact_path(source_id);
    if (auto copy = map_compact_file(file, *token)) {
        remember_compact(key, copy);
        return copy;
    }
    const std::shared_ptr<const IndexSearchView> view = load_search_view(source_id);
    if (view->texts.empty() && view->links.isEmpty())
        return nullptr;
    // Stamped only with a token seen both before and after the read, so that it names this text.
    if (examine_compact(path) != token)
        return nullptr;
    QByteArray bytes = compact_bytes(*view, *token, locale);
    std::shared_ptr<const CompactText> copy;
    if (write_compact_file(file, bytes))
        copy = map_compact_file(file, *token);
    if (!copy) {
        const char* data = bytes.constData();
        const size_t size = size_t(bytes.size());
        copy = CompactText::adopt(data, size, false, std::move(bytes));
    }
    if (copy)
        remember_compact(key, copy);
    return copy;
}

// A substring search for one needle over the folded copies, made once per search.
class NeedleSearch {
public:
    explicit NeedleSearch(QByteArray bytes)
        : _bytes(std::move(bytes)), _view(_bytes.constData(), size_t(_bytes.size())), _searcher(_view.begin(), _view.end())
    {
    }
    NeedleSearch(const NeedleSearch&) = delete;
    NeedleSearch& operator=(const NeedleSearch&) = delete;

    bool empty() const { return _bytes.isEmpty(); }
    // The first match in [from, to), or `to`.
    const char* find(const char* from, const char* to) const
    {
        // Short needles fare better with a filter on their first and last bytes, longer ones with
        // the skip table.
        if (_view.size() < 4)
            return find_short(from, to);
        return std::search(from, to, _searcher);
    }

private:
    const char* find_short(const char* from, const char* to) const
    {
        const size_t n = _view.size();
#if defined(__SSE2__)
        // Frequent words match every few dozen bytes: the library's search sets up a table at
        // every call. Sixteen places are tested at once for the first and last byte.
        if (n >= 2) {
            const __m128i first = _mm_set1_epi8(_view.front());
            const __m128i last = _mm_set1_epi8(_view.back());
            const char* p = from;
            for (; to - p >= qsizetype(n - 1 + 16); p += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
                auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
                for (; mask != 0; mask &= mask - 1) {
                    const char* at = p + __builtin_ctz(mask);
                    if (n == 2 || at[1] == _view[1])
                        return at;
                }
            }
            from = p;
        }
#endif
        const void* at = ::memmem(from, size_t(to - from), _view.data(), n);
        return at ? static_cast<const char*>(at) : to;
    }

    QByteArray _bytes;
    std::string_view _view;
    std::boyer_moore_horspool_searcher<std::string_view::const_iterator> _searcher;
};

// A hit of a folded copy, kept without its record: which page text, which of that text's
// excerpts, and what it is ordered by.
struct LazyHit {
    quint32 page = 0;           // in the copy
    quint32 excerpt = 0;        // among the excerpts of the page text, in the order they are cut
    int page_number = 0;        // no value counting as 0
    qsizetype first_start = 0;  // the first match's start in the excerpt, 0 without one
};

// A source's chunk-file hits: records, or hits of its folded copy made into records on demand.
struct IndexHits {
    std::vector<Hit> eager;
    std::vector<LazyHit> lazy;
    std::shared_ptr<const CompactText> copy;  // the one `lazy` refers to
};

// A page text of a folded copy as a string, with its search folding.
struct CopyPageText {
    QString text;
    QString folded;
    bool unit_for_unit = false;
};

CopyPageText copy_page_text(const CompactText& copy, const CompactPage& page)
{
    return {QString::fromUtf8(copy.plain() + page.plain_start, qsizetype(page.plain_size)),
            QString::fromUtf8(copy.folded() + page.folded_start, qsizetype(page.folded_size)), page.unit_for_unit != 0};
}

QString copy_page_type(const CompactText& copy, const CompactPage& page)
{
    return QString::fromUtf8(copy.plain() + page.plain_start + page.plain_size, qsizetype(page.type_size));
}

// The sentences of a page text: those its copy holds when they were found for `locale`, else found
// once per mapping of its copy; nothing where the caller is to find them itself. The sentences
// handed out share the characters of `text`, which must outlive them.
std::optional<std::vector<SentenceSpan>> copy_page_sentences(const CompactText& copy, const CompactPage& page,
                                                             const QString& text, const QString& locale)
{
    const auto spans_of = [&text](const auto& sentences, size_t count) -> std::optional<std::vector<SentenceSpan>> {
        std::vector<SentenceSpan> spans;
        spans.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            const auto& sentence = sentences[k];
            if (qsizetype(sentence.at) + qsizetype(sentence.size) > text.size())
                return std::nullopt;
            spans.push_back({QString::fromRawData(text.constData() + sentence.at, qsizetype(sentence.size)),
                             qsizetype(sentence.start), qsizetype(sentence.end), sentence.complete_start != 0,
                             sentence.complete_end != 0});
        }
        return spans;
    };
    // Read from the copy as they stand, without keeping anything: a frequent word hits every page.
    if (copy.stored_locale() == locale) {
        if (page.sentences_usable && qsizetype(page.text_units) == text.size())
            if (auto spans = spans_of(copy.stored_sentences(page), page.sentence_count))
                return spans;
        search_engine_sentence_findings.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    const CompactText::PageSentences* known = copy.found_sentences(page);
    if (!known && copy.mark_seen(page)) {
        search_engine_sentence_findings.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (!known || known == CompactText::seen_once()) {
        search_engine_sentence_findings.fetch_add(1, std::memory_order_relaxed);
        known = copy.remember_sentences(page, std::make_unique<CompactText::PageSentences>(find_page_sentences(text, locale)));
    }
    // A source whose language changed since keeps the sentences found first; its pages are cut
    // the plain way.
    if (!known->usable || known->locale != locale) {
        search_engine_sentence_findings.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    return spans_of(known->sentences, known->sentences.size());
}

void copy_page_excerpts(const CompactText& copy, const CompactPage& page, const QString& needle, const QString& locale,
                        std::vector<ExactSearchExcerpt>& excerpts)
{
    const CopyPageText page_text = copy_page_text(copy, page);
    const FoldedText prepared{page_text.text, page_text.folded, page_text.unit_for_unit};
    const std::optional<std::vector<SentenceSpan>> spans = copy_page_sentences(copy, page, page_text.text, locale);
    excerpts_of_normalized(page_text.text, needle, locale, excerpts, &prepared, spans ? &*spans : nullptr);
}

// A page folding that folds unit for unit, read in UTF-8 at unit offsets: each of its characters
// lies in the Basic Multilingual Plane, one unit in the page text and one to three bytes here.
// Offsets asked for move mostly forward, so the cursor steps from the last one.
class CopyFoldingUnits {
public:
    CopyFoldingUnits(const char* bytes, size_t size) : _bytes(bytes), _size(size) {}

    size_t byte_of(qsizetype unit)
    {
        forward([&] { return _unit < unit; }, [&] { return _unit + 8 <= unit; });
        while (_unit > unit && _byte > 0) {
            --_byte;
            while (_byte > 0 && (quint8(_bytes[_byte]) & 0xC0) == 0x80)
                --_byte;
            --_unit;
        }
        return std::min(_byte, _size);
    }
    qsizetype unit_of(size_t byte)
    {
        forward([&] { return _byte < byte; }, [&] { return _byte + 8 <= byte; });
        return _unit;
    }
    // The character starting at `byte`.
    char32_t at(size_t byte) const
    {
        const auto lead = quint8(_bytes[byte]);
        if (lead < 0x80 || byte + 1 >= _size)
            return lead;
        if (lead < 0xE0)
            return char32_t(lead & 0x1F) << 6 | (quint8(_bytes[byte + 1]) & 0x3F);
        if (byte + 2 >= _size)
            return lead;
        return char32_t(lead & 0x0F) << 12 | char32_t(quint8(_bytes[byte + 1]) & 0x3F) << 6
               | (quint8(_bytes[byte + 2]) & 0x3F);
    }
    // The character ending at `byte`.
    char32_t before(size_t byte) const
    {
        size_t start = byte - 1;
        while (start > 0 && (quint8(_bytes[start]) & 0xC0) == 0x80)
            --start;
        return at(start);
    }

private:
    // Steps a character at a time while `short_of` holds, eight ASCII bytes at a time while
    // `eight_short_of` does as well.
    template <typename Short, typename EightShort>
    void forward(Short short_of, EightShort eight_short_of)
    {
        while (eight_short_of() && ascii_ahead()) {
            _byte += 8;
            _unit += 8;
        }
        while (short_of() && _byte < _size) {
            const auto lead = quint8(_bytes[_byte]);
            _byte += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
            ++_unit;
        }
    }
    // Whether the next eight bytes are ASCII, eight units.
    bool ascii_ahead() const
    {
        if (_byte + 8 > _size)
            return false;
        quint64 word = 0;
        std::memcpy(&word, _bytes + _byte, 8);
        return (word & 0x8080808080808080ULL) == 0;
    }

    const char* _bytes;
    size_t _size;
    size_t _byte = 0;
    qsizetype _unit = 0;
};

// Excerpt keys of one page kept so far: pieces of its folding, told apart by their size and
// edge bytes first and compared in full only when those agree. A frequent word gives a few dozen
// excerpts a page, mostly distinct.
class PageExcerptKeys {
public:
    void reset(size_t most)
    {
        size_t size = 16;
        while (size < 2 * most)
            size *= 2;
        _slots.assign(size, Slot{});
        _mask = size - 1;
    }
    // False when an equal key was kept already.
    bool insert(std::string_view key)
    {
        quint64 edges = 0;
        std::memcpy(&edges, key.data(), std::min<size_t>(key.size(), 8));
        quint64 tail = 0;
        std::memcpy(&tail, key.data() + key.size() - std::min<size_t>(key.size(), 8), std::min<size_t>(key.size(), 8));
        const quint64 print = ((edges * 0x9E3779B97F4A7C15ULL) ^ tail ^ key.size()) * 0xC2B2AE3D27D4EB4FULL;
        for (size_t k = size_t(print >> 32) & _mask;; k = (k + 1) & _mask) {
            Slot& slot = _slots[k];
            if (!slot.key.data()) {
                slot = {print, key};
                return true;
            }
            if (slot.print == print && slot.key == key)
                return false;
        }
    }

private:
    struct Slot {
        quint64 print = 0;
        std::string_view key;
    };
    std::vector<Slot> _slots;
    size_t _mask = 0;
};

struct PageOrderScratch {
    std::vector<MatchRange> matches;
    PageExcerptKeys seen;
};

// What orders the excerpts of a page text, read from its kept sentence offsets and the matches in
// its folding from `first_match` (the page's first) on, without cutting them: for each excerpt
// excerpts_of_normalized would keep, in order, the start of its first match in the excerpt (0
// without one). Pages folding unit for unit only, whose excerpts are each a piece of the page
// text; false where the offsets cannot tell (a match outside every sentence, sentences out of
// order, a sentence not where its span ends, sentences not one blank apart), and the page is cut
// instead.
bool copy_page_order_keys(const CompactText& copy, const CompactPage& page, const CompactText::PageSentences& known,
                          const NeedleSearch& search, size_t needle_bytes, qsizetype needle_units,
                          const char* first_match, PageOrderScratch& scratch, std::vector<qsizetype>& first_starts)
{
    first_starts.clear();
    const char* const folding = copy.folded() + page.folded_start;
    const char* const folding_end = folding + page.folded_size;
    CopyFoldingUnits units(folding, size_t(page.folded_size));
    std::vector<MatchRange>& matches = scratch.matches;
    matches.clear();
    for (const char* from = first_match; from < folding_end;) {
        const char* at = search.find(from, folding_end);
        if (at == folding_end)
            break;
        const qsizetype start = units.unit_of(size_t(at - folding));
        matches.emplace_back(start, start + needle_units);
        from = at + needle_bytes;
    }
    if (matches.empty())
        return true;
    const std::vector<CompactText::PackedSentence>& spans = known.sentences;
    if (spans.empty()) {
        first_starts.push_back(matches.front().first);
        return true;
    }
    // Excerpts start where their matches lead, in order: a second cursor reads them forward.
    units = CopyFoldingUnits(folding, size_t(page.folded_size));
    const auto ordered = [](const CompactText::PackedSentence& a, const CompactText::PackedSentence& b) {
        return a.start < b.start || a.end < b.end;
    };
    if (!std::is_sorted(spans.begin(), spans.end(), ordered))
        return false;
    scratch.seen.reset(matches.size());
    auto next = matches.begin();
    size_t cursor = 0;
    std::pair<qsizetype, qsizetype> previous{-2, -2};
    for (const auto& [match_start, match_end] : matches) {
        qsizetype first = -1;
        qsizetype last = -1;
        while (cursor < spans.size() && qsizetype(spans[cursor].end) <= match_start)
            ++cursor;
        for (size_t k = cursor; k < spans.size() && qsizetype(spans[k].start) < match_end; ++k) {
            if (qsizetype(spans[k].end) > match_start) {
                if (first < 0)
                    first = qsizetype(k);
                last = qsizetype(k);
            }
        }
        if (std::pair(first, last) == previous)
            continue;
        previous = {first, last};
        if (first < 0)
            return false;
        const CompactText::PackedSentence& head = spans[size_t(first)];
        const CompactText::PackedSentence& tail = spans[size_t(last)];
        if (head.size == 0 || head.end < head.size || head.end - head.size != head.at)
            return false;
        for (qsizetype k = first; k < last; ++k) {
            const CompactText::PackedSentence& one = spans[size_t(k)];
            const CompactText::PackedSentence& following = spans[size_t(k + 1)];
            if (following.size == 0 || quint64(following.at) != quint64(one.at) + one.size + 1
                || folding[units.byte_of(qsizetype(one.at) + one.size)] != ' ')
                return false;
        }
        // The excerpt, its sentences joined by one blank each, is then the piece of the page text
        // from the first sentence to the end of the last, unless a trim takes something off.
        const qsizetype at = qsizetype(head.at);
        const qsizetype size = qsizetype(tail.at) + tail.size - at;
        const size_t key_start = units.byte_of(at);
        const size_t key_end = units.byte_of(at + size);
        if (key_end <= key_start || text::is_space(units.at(key_start)) || text::is_space(units.before(key_end)))
            return false;
        const std::string_view key(folding + key_start, key_end - key_start);
        if (!scratch.seen.insert(key))
            continue;
        // The first match from the excerpt's start on; excerpts start in order, mostly.
        if (next != matches.begin() && std::prev(next)->first >= at)
            next = matches.begin();
        while (next != matches.end() && next->first < at)
            ++next;
        qsizetype first_start = 0;
        if (next != matches.begin() && std::prev(next)->second > at) {
            // A match runs into the excerpt from before it: the excerpt's own first match is searched.
            const char* found = search.find(key.data(), key.data() + key.size());
            if (found != key.data() + key.size()) {
                CopyFoldingUnits piece(key.data(), key.size());
                first_start = piece.unit_of(size_t(found - key.data()));
            }
        } else if (next != matches.end() && next->second <= at + size) {
            first_start = next->first - at;
        }
        first_starts.push_back(first_start);
    }
    return true;
}

// The record of a page text's excerpt, as add_results_for_text makes it.
ExactSearchResult copy_record(const CompactText& copy, const CompactPage& page, ExactSearchExcerpt excerpt,
                              qint64 source_id, const QString& title)
{
    ExactSearchResult result;
    result.source_id = source_id;
    result.source_title = title;
    result.chunk_text = std::move(excerpt.text);
    result.match_ranges = std::move(excerpt.match_ranges);
    result.natural_start = excerpt.natural_start;
    result.natural_end = excerpt.natural_end;
    result.type = copy_page_type(copy, page);
    result.display_type = exact_display_type(result.type);
    result.page_number = page.has_page ? std::optional<int>(int(page.page)) : std::nullopt;
    result.score = 1.35;
    result.project_source_id = page.link;
    return result;
}

// Hits in a source's folded copy, as matches_from_index gives them from the parsed file; nothing
// when a page text it needs turns out damaged.
std::optional<IndexHits> matches_from_compact(const std::shared_ptr<const CompactText>& shared_copy,
                                              const SourceVisit& source, const QString& needle,
                                              const NeedleSearch& search, const CancelCallback& should_cancel)
{
    const CompactText& copy = *shared_copy;
    IndexHits results;
    results.copy = shared_copy;
    const CompactHeader& header = copy.header();
    const CompactPage* pages = copy.pages();
    const CompactPage* const pages_end = pages + header.page_count;
    const char* const begin = copy.folded();
    const char* const end = begin + header.folded_bytes;
    const char* from = begin;
    // Hits of distinct page texts are never duplicates of each other, unless a page without a type
    // meets one of type "pdf_text" at the same place: those are merged as records.
    bool untyped = false;
    std::vector<ExactSearchExcerpt> excerpts;
    const size_t needle_bytes = size_t(needle.toUtf8().size());
    PageOrderScratch scratch;
    std::vector<qsizetype> first_starts;
    while (from < end) {
        const char* at = search.find(from, end);
        if (at == end)
            break;
        check_search_cancel(should_cancel);
        // The page text the match lies in; no needle holds the line feed that ends each one.
        const quint64 offset = quint64(at - begin);
        const CompactPage* page = std::upper_bound(pages, pages_end, offset, [](quint64 value, const CompactPage& p) {
                                      return value < p.folded_start;
                                  }) - 1;
        from = begin + page->folded_start + page->folded_size + 1;
        if (!source.links.contains(page->link))
            continue;
        if (!copy.page_intact(*page))
            return std::nullopt;
        const int page_number = page->has_page ? int(page->page) : 0;
        // The copy's own sentences only where they were found for the source's language; else
        // those searches found and kept, so that a source whose language changed is not cut the
        // slow way at every search.
        const CompactText::PageSentences* known = nullptr;
        if (page->unit_for_unit)
            known = copy.stored_locale() == source.language ? copy.sentences(*page) : copy.found_sentences(*page);
        if (known && known != CompactText::seen_once() && known->usable && known->locale == source.language
            && copy_page_order_keys(copy, *page, *known, search, needle_bytes, needle.size(), at, scratch, first_starts)) {
            untyped = untyped || (page->type_size == 0 && !first_starts.empty());
            for (size_t k = 0; k < first_starts.size(); ++k)
                results.lazy.push_back({quint32(page - pages), quint32(k), page_number, first_starts[k]});
            continue;
        }
        excerpts.clear();
        copy_page_excerpts(copy, *page, needle, source.language, excerpts);
        untyped = untyped || (page->type_size == 0 && !excerpts.empty());
        for (size_t k = 0; k < excerpts.size(); ++k) {
            const std::vector<MatchRange>& ranges = excerpts[k].match_ranges;
            results.lazy.push_back({quint32(page - pages), quint32(k), page_number, ranges.empty() ? 0 : ranges.front().first});
        }
    }
    if (untyped) {
        // Rare enough to take the plain way: every hit made into its record.
        const quint32 no_page = std::numeric_limits<quint32>::max();
        quint32 cut_page = no_page;
        for (const LazyHit& hit : results.lazy) {
            const CompactPage& page = pages[hit.page];
            if (hit.page != cut_page) {
                excerpts.clear();
                copy_page_excerpts(copy, page, needle, source.language, excerpts);
                cut_page = hit.page;
            }
            results.eager.push_back({copy_record(copy, page, excerpts[hit.excerpt], source.source_id, source.title), hit.page});
        }
        results.lazy.clear();
        results.copy.reset();
    }
    return results;
}

// Hits in the source's chunk file, duplicates not yet merged; `indexed` tells whether the file
// holds an entry of its link. `search` is empty when the folded copies are not to be used.
IndexHits matches_from_index(const SourceVisit& source, const QString& needle, const NeedleSearch& search,
                             bool& indexed, const CancelCallback& should_cancel)
{
    if (!search.empty()) {
        check_search_cancel(should_cancel);
        if (const auto copy = compact_copy(source.source_id, source.language)) {
            if (auto hits = matches_from_compact(copy, source, needle, search, should_cancel)) {
                indexed = std::any_of(source.links.begin(), source.links.end(),
                                      [&](qint64 link) { return copy->has_link(link); });
                return std::move(*hits);
            }
            // Damaged on disk since it was mapped: built again by the next search.
            drop_cached_metadata(resolved_path(SearchEngine::_index_file_path(source.source_id)));
            QFile::remove(compact_path(source.source_id));
        }
    }
    IndexHits index_hits;
    std::vector<Hit>& results = index_hits.eager;
    const std::shared_ptr<const IndexSearchView> view = load_search_view(source.source_id);
    indexed = std::any_of(source.links.begin(), source.links.end(), [&](qint64 link) { return view->links.contains(link); });
    for (size_t k = 0; k < view->texts.size(); ++k) {
        const IndexedText& text = view->texts[k];
        check_search_cancel(should_cancel);
        if (!source.links.contains(text.link) || !text.folded.contains(needle))
            continue;
        const std::optional<int> page = text.page ? std::optional<int>(int(*text.page)) : std::nullopt;
        const FoldedText prepared{text.text, text.folded, text.unit_for_unit};
        add_results_for_text(results, text.text, needle, source, page, 1.35, text.type, text.link, quint32(k), &prepared);
    }
    return index_hits;
}

// Reads and searches the sources' chunk files on a few threads ahead of the caller, which takes the
// results source by source in order, so that what it combines is exactly what one thread would give.
// Cold chunk files dominate a search's time (reading, parsing, rebuilding page texts); the database
// and the live PDF scans stay on the caller's thread. Workers stay at most a window ahead, which
// bounds both the memory of pending hits and the work wasted when the caller stops early.
class IndexMatchPrefetch {
public:
    IndexMatchPrefetch(const std::vector<SourceVisit>& sources, const QString& needle, const CancelCallback& should_cancel)
        : _sources(sources), _needle(needle),
          _search(compact_copies_enabled ? compact_needle(needle) : QByteArray()), _should_cancel(should_cancel),
          _slots(sources.size())
    {
        // Cancel callables need not be thread-safe: the workers ask through one lock.
        if (should_cancel)
            _worker_cancel = [this] {
                std::lock_guard lock(_cancel_mutex);
                return _should_cancel();
            };
        // The cores this process may run on, which a process pinned to a few has fewer of than the machine.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const unsigned hardware = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                                      ? unsigned(std::max(1, CPU_COUNT(&allowed)))
                                      : std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min<size_t>({MAX_WORKERS, hardware, sources.size()});
        if (workers < 2)
            return;  // computed on the caller's thread in take()
        _window = 2 * workers;
        _threads.reserve(workers);
        for (size_t k = 0; k < workers; ++k)
            _threads.emplace_back([this] { work(); });
    }

    ~IndexMatchPrefetch()
    {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        for (std::thread& thread : _threads)
            thread.join();
    }

    IndexMatchPrefetch(const IndexMatchPrefetch&) = delete;
    IndexMatchPrefetch& operator=(const IndexMatchPrefetch&) = delete;

    // The merged hits of source `position`, how many were found before merging and whether its
    // chunk file holds one of its links; rethrows what searching that source threw. Positions are
    // taken in increasing order, each once.
    struct Taken {
        IndexHits hits;
        size_t found = 0;
        bool indexed = false;
    };
    Taken take(size_t position)
    {
        Slot slot;
        if (_threads.empty()) {
            compute(position, slot, _should_cancel);
        } else {
            std::unique_lock lock(_mutex);
            _taken = position + 1;
            _changed.notify_all();
            _changed.wait(lock, [&] { return _slots[position].ready; });
            slot = std::move(_slots[position]);
        }
        if (slot.error)
            std::rethrow_exception(slot.error);
        return {std::move(slot.hits), slot.found, slot.indexed};
    }

private:
    static constexpr size_t MAX_WORKERS = 8;

    struct Slot {
        IndexHits hits;
        size_t found = 0;
        bool indexed = false;
        std::exception_ptr error;
        bool ready = false;
    };

    void compute(size_t position, Slot& slot, const CancelCallback& should_cancel) const
    {
        try {
            slot.hits = matches_from_index(_sources[position], _needle, _search, slot.indexed, should_cancel);
            slot.found = slot.hits.eager.size() + slot.hits.lazy.size();
            merge_duplicates(slot.hits.eager);
        } catch (...) {
            slot.error = std::current_exception();
        }
    }

    void work()
    {
        for (;;) {
            size_t position = 0;
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [&] { return _stopping || _next >= _slots.size() || _next < _taken + _window; });
                if (_stopping || _next >= _slots.size())
                    return;
                position = _next++;
            }
            Slot slot;
            compute(position, slot, _worker_cancel);
            slot.ready = true;
            {
                std::lock_guard lock(_mutex);
                _slots[position] = std::move(slot);
            }
            _changed.notify_all();
        }
    }

    const std::vector<SourceVisit>& _sources;
    const QString& _needle;
    const NeedleSearch _search;
    const CancelCallback& _should_cancel;
    CancelCallback _worker_cancel;
    std::mutex _cancel_mutex;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Slot> _slots;
    size_t _next = 0;   // the next position a worker takes
    size_t _taken = 0;  // positions below this have been (or are being) taken by the caller
    size_t _window = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

std::vector<Hit> annotation_matches_from_db(const SourceVisit& source, const QString& needle,
                                            const CancelCallback& should_cancel)
{
    std::vector<Hit> results;
    if (source.links.isEmpty())
        return results;
    QStringList marks;
    QVariantList parameters;
    for (const qint64 link : source.links) {
        marks << QStringLiteral("?");
        parameters << link;
    }
    const QString in = marks.join(u',');
    parameters += parameters;
    const std::vector<Row> rows =
        DatabaseManager::connect()
            ->execute(QStringLiteral("SELECT 'highlight' AS kind, project_source_id, page_number, highlighted_text AS body "
                                     "FROM highlights WHERE project_source_id IN (%1) "
                                     "UNION ALL "
                                     "SELECT 'note' AS kind, project_source_id, page_number, note_text AS body "
                                     "FROM notes WHERE project_source_id IN (%1)")
                          .arg(in),
                      parameters)
            .fetchall();
    quint32 text_id = 0;
    for (const Row& row : rows) {
        check_search_cancel(should_cancel);
        ++text_id;
        const qint64 link = row.value(QStringLiteral("project_source_id")).toLongLong();
        if (!source.links.contains(link))
            continue;
        const QString body = SearchEngine::_normalize_text(row.value(QStringLiteral("body")).toString());
        if (body.isEmpty())
            continue;
        const QVariant page = row.value(QStringLiteral("page_number"));
        add_results_for_text(results, body, needle, source,
                             page.isNull() ? std::nullopt : std::optional<int>(page.toInt()), 2.0,
                             row.value(QStringLiteral("kind")).toString(), link, text_id);
    }
    return results;
}

QString cached_page_text(PageCache& cache, const PageKey& key, const std::function<QString()>& compute,
                         bool store_on_failure)
{
    {
        QMutexLocker lock(&cache.mutex);
        if (auto hit = cache.map.get(key))
            return *hit;
    }
    QString value;
    try {
        value = compute();
    } catch (...) {
        if (!store_on_failure)
            throw;
        return {};
    }
    QMutexLocker lock(&cache.mutex);
    cache.map.put(key, value, size_t(SearchEngine::_CACHE_MAX_PAGES));
    return value;
}

QString extract_ocr_page_text(const PdfPage& page, const QString& path, const FileToken& token, int index,
                              const QString& language, const CancelCallback& should_cancel)
{
    const PageKey key{path, token.mtime_ns, token.size, index};
    PageCache& cache = ocr_text_cache();
    {
        QMutexLocker lock(&cache.mutex);
        if (auto hit = cache.map.get(key))
            return *hit;
    }
    try {
        const QString native = SearchEngine::_normalize_text(page.text());
        QString value;
        if (page_needs_ocr(page, native, 36)) {
            // A cancelled recognition is empty and must not be remembered as the page's text.
            value = SearchEngine::_normalize_text(run_page_ocr(path, index, language, should_cancel).ocr_text);
            if (should_cancel && should_cancel())
                return {};
        }
        QMutexLocker lock(&cache.mutex);
        cache.map.put(key, value, size_t(SearchEngine::_CACHE_MAX_PAGES));
        return value;
    } catch (const std::exception&) {
        return {};
    }
}

size_t early_stop_bound(std::optional<int> top_k, size_t floor)
{
    return std::max<size_t>(size_t(2 * std::max(0, *top_k)), floor);
}

// `gathered`: the number of hits the search held before this source.
void scan_pdf_live(std::vector<Hit>& results, size_t gathered, const SourceVisit& source, qint64 link,
                   const QString& needle, std::optional<int> top_k, const CancelCallback& should_cancel)
{
    const QString path = source.file_path;
    const FileToken token = examine(path).value_or(FileToken{});
    try {
        const PdfDocument document = PdfDocument::open(path);
        const int total = document.page_count();
        for (int index = 0; index < total; ++index) {
            check_search_cancel(should_cancel);
            const PdfPage page = document.page(index);
            const QString page_text = cached_page_text(
                page_text_cache(), PageKey{path, token.mtime_ns, token.size, index},
                [&] { return SearchEngine::_normalize_text(page.text()); }, false);
            add_results_for_text(results, page_text, needle, source, index, 1.0, QStringLiteral("pdf_text"), link,
                                 quint32(2 * index));
            if (text::length(page_text) < 36) {
                check_search_cancel(should_cancel);
                const QString ocr = extract_ocr_page_text(page, path, token, index, source.language, should_cancel);
                add_results_for_text(results, ocr, needle, source, index, 1.0, QStringLiteral("ocr_text"), link,
                                     quint32(2 * index + 1));
            }
            if (top_k && gathered + results.size() >= early_stop_bound(top_k, 40))
                return;
        }
    } catch (const SearchCancelled&) {
        throw;
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error,
                         QStringLiteral("Exact search PDF read failed for source_id=%1 file=%2").arg(source.source_id).arg(path),
                         e);
    }
}

// Asks for huge pages under a large buffer about to be filled. A frequent word's results fill
// hundreds of megabytes that are new to the process at every search, and where faulting in a
// small page is slow (virtual machines) that costs more than building them.
void prefer_huge_pages(const void* data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    if (!data || bytes < 2 * HUGE_PAGE)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (begin < end)
        ::madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

bool code_point_less(const QString& a, const QString& b)
{
    // UTF-16 order differs from code-point order only where surrogates meet U+E000..U+FFFF, so
    // only a first difference at a surrogate needs the strings as code points.
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype k = 0;
    while (k < n && a[k] == b[k])
        ++k;
    if (k == n)
        return a.size() < b.size();
    if (!a[k].isSurrogate() && !b[k].isSurrogate())
        return a[k].unicode() < b[k].unicode();
    return text::to_code_points(a) < text::to_code_points(b);
}

QString fold_key(const QString& text)
{
    return fold_units(SearchEngine::_normalize_text(text), false);
}

} // namespace

// ---- Public records ------------------------------------------------------------------------------------

SearchIndexingError::SearchIndexingError(const QString& error_key, bool retryable, const QString& details)
    : Error(details.isEmpty() ? (error_key.isEmpty() ? QStringLiteral("indexing_failed_generic") : error_key) : details),
      _error_key(error_key.isEmpty() ? QStringLiteral("indexing_failed_generic") : error_key),
      _retryable(retryable)
{
}

QString exact_display_type(const QString& type)
{
    if (type == u"ocr_text")
        return QStringLiteral("ocr_passage");
    if (type == u"highlight")
        return QStringLiteral("highlight");
    if (type == u"note" || type == u"pdf_note")
        return QStringLiteral("pdf_note");
    if (type == u"project_note")
        return QStringLiteral("project_note");
    return QStringLiteral("pdf_passage");
}

Json ExactSearchResult::to_json() const
{
    Json ranges = Json::array();
    for (const auto& [start, end] : match_ranges)
        ranges.push_back(Json::array({start, end}));
    Json out = Json::object();
    out["source_id"] = source_id;
    out["source_title"] = json::to_utf8(source_title);
    out["chunk_text"] = json::to_utf8(chunk_text);
    out["match_ranges"] = ranges;
    out["natural_start"] = natural_start;
    out["natural_end"] = natural_end;
    out["display_type"] = json::to_utf8(display_type);
    out["page_number"] = page_number ? Json(*page_number) : Json();
    out["score"] = score;
    out["type"] = json::to_utf8(type);
    out["project_source_id"] = project_source_id;
    return out;
}

// ---- Text building blocks ----------------------------------------------------------------------------------

namespace {

QString collapse_blanks(const QString& value)
{
    if (value.isEmpty())
        return {};
    // One pass over UTF-16 units: every white-space character and every CJK character lies in the
    // BMP outside the surrogates. Texts that are already normalised (chunk texts, page texts from
    // the caches, excerpts) come back as shared copies without a new allocation.
    const auto* units = reinterpret_cast<const char16_t*>(value.utf16());
    const qsizetype n = value.size();
    qsizetype k = 0;
    for (; k < n; ++k) {
        const char16_t u = units[k];
        if (u > 0x20 && u < 0x7F)
            continue;  // printable ASCII: most of every text
        if (u == 0x00AD)
            break;
        if (u == u' ') {
            if (k == 0 || k + 1 == n || is_blank_unit(units[k + 1]) || (is_cjk(units[k - 1]) && is_cjk(units[k + 1])))
                break;
        } else if (is_blank_unit(u)) {
            break;
        }
    }
    if (k == n)
        return value;
    // The unchanged prefix is taken without a blank at its end: whether that blank stays depends
    // on what follows the soft hyphens or blanks found next.
    const bool prefix_blank = k > 0 && units[k - 1] == u' ';
    QString out(n, Qt::Uninitialized);
    auto* const begin = reinterpret_cast<char16_t*>(out.data());
    char16_t* write = std::copy(units, units + (prefix_blank ? k - 1 : k), begin);
    bool blank_pending = prefix_blank;
    for (; k < n; ++k) {
        const char16_t u = units[k];
        if (u == 0x00AD)
            continue;
        if (is_blank_unit(u)) {
            blank_pending = write != begin;
            continue;
        }
        if (blank_pending) {
            if (!(is_cjk(write[-1]) && is_cjk(u)))
                *write++ = u' ';
            blank_pending = false;
        }
        *write++ = u;
    }
    out.truncate(write - begin);
    return out;
}

} // namespace

QString SearchEngine::_normalize_text(const QString& value)
{
    const QString collapsed = collapse_blanks(value);
    // A word cut at a line end is indexed (and asked for) as its dictionary writes it, so that both
    // spellings find it.
    return line_break_hyphens::has_line_break_hyphen(collapsed) ? line_break_hyphens::mend(collapsed) : collapsed;
}

QStringList SearchEngine::_chunk_text(const QString& text)
{
    const std::u32string points = text::to_code_points(text);
    const size_t n = points.size();
    if (n <= size_t(CHUNK_SIZE))
        return {text};
    QStringList chunks;
    const size_t step = size_t(CHUNK_SIZE - CHUNK_OVERLAP);
    for (size_t start = 0; start < n; start += step) {
        size_t lo = start;
        size_t hi = std::min(n, start + size_t(CHUNK_SIZE));
        const bool last = start + size_t(CHUNK_SIZE) >= n;
        while (lo < hi && points[lo] == U' ')
            ++lo;
        while (hi > lo && points[hi - 1] == U' ')
            --hi;
        if (hi > lo)
            chunks << text::from_code_points(std::u32string_view(points).substr(lo, hi - lo));
        if (last)
            break;
    }
    return chunks;
}

QString SearchEngine::_dedupe_ocr_text_against_native(const QString& ocr_text, const QString& native_text)
{
    const QString ocr = _normalize_text(ocr_text);
    const QString native = _normalize_text(native_text);
    if (ocr.isEmpty())
        return {};
    if (native.isEmpty())
        return ocr;
    const QString folded_ocr = text::casefold(ocr);
    const QString folded_native = text::casefold(native);
    if (folded_native.contains(folded_ocr))
        return {};
    if (folded_ocr.contains(folded_native) && text::length(native) >= (text::length(ocr) * 8) / 10)
        return {};
    if (SequenceMatcher(folded_native, folded_ocr, AutoJunk::On).ratio() >= 0.9)
        return {};
    return ocr;
}

QString SearchEngine::_search_fold(const QString& value)
{
    QString folded = text::casefold(value);
    folded.remove(QChar(0x0307));
    return folded;
}

std::vector<MatchRange> SearchEngine::_casefold_match_ranges(const QString& text, const QString& needle)
{
    if (text.isEmpty() || needle.isEmpty())
        return {};
    // Most texts hold no match: the folded text alone answers that before positions are tracked.
    if (!search_fold_units(text).contains(needle))
        return {};
    return tracked_match_ranges(text, needle);
}

std::vector<ExactSearchExcerpt> SearchEngine::_exact_excerpts(const QString& value, const QString& needle,
                                                              const QString& locale)
{
    std::vector<ExactSearchExcerpt> excerpts;
    excerpts_of_normalized(_normalize_text(value), needle, locale, excerpts);
    return excerpts;
}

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

std::shared_ptr<const Json> SearchEngine::_load_index_metadata(qint64 source_id)
{
    static const auto empty = std::make_shared<const Json>(Json::array());
    const QString path = _index_file_path(source_id);
    const QString key = resolved_path(path);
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
                cache.order.splice(cache.order.end(), cache.order, found.value());
                return found.value()->second.array;
            }
            cache.remove_locked(key);
        }
    }
    std::shared_ptr<const Json> array;
    try {
        Json parsed = parse_chunk_file_at(path);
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
    return cache.total;
}

void SearchEngine::_set_folded_digests_enabled(bool enabled)
{
    compact_copies_enabled = enabled;
}

qint64 SearchEngine::_page_sentence_findings()
{
    return search_engine_sentence_findings.load(std::memory_order_relaxed);
}

int SearchEngine::_digest_cache_size()
{
    CompactCache& cache = compact_cache();
    QMutexLocker lock(&cache.mutex);
    return int(cache.order.size());
}

namespace {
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
    if (const QCoreApplication* application = QCoreApplication::instance();
        application && QThread::currentThread() == application->thread())
        ++search_engine_main_thread_index_checks();
    try {
        const QString path = _index_file_path(source_id);
        const std::optional<FileToken> token = examine(path);
        if (!token)
            return false;
        LinkSetCache& sets = link_set_cache();
        {
            QMutexLocker lock(&sets.mutex);
            const auto found = sets.sets.constFind(path);
            if (found != sets.sets.constEnd() && found->first == *token)
                return found->second.contains(project_source_id);
        }
        const std::shared_ptr<const Json> array = _load_index_metadata(source_id);
        const QSet<qint64> ids = link_ids_of(*array);
        // The token read before loading may be older than the file just parsed; a stale pairing
        // only costs one more parse on the next question.
        if (!array->empty()) {
            QMutexLocker lock(&sets.mutex);
            if (sets.sets.size() >= LINK_SET_CACHE_MAX)
                sets.sets.clear();
            sets.sets.insert(path, {*token, ids});
        }
        return ids.contains(project_source_id);
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Warning, QStringLiteral("Index check failed for source_id=%1").arg(source_id), e);
        return false;
    }
}

void SearchEngine::set_page_ocr(PageOcrFunction page_ocr)
{
    QMutexLocker lock(&page_ocr_mutex());
    page_ocr_slot() = page_ocr ? std::make_shared<const PageOcrFunction>(std::move(page_ocr)) : nullptr;
}

void SearchEngine::index_source(qint64 source_id, qint64 project_source_id, const StatusCallback& status_callback,
                                const CancelCallback& should_cancel)
{
    check_index_cancel(should_cancel);
    const std::optional<Row> row =
        DatabaseManager::connect()->execute(QStringLiteral("SELECT * FROM sources WHERE id = ?"), {source_id}).fetchone();
    const QString file_path = row ? row_text(*row, QStringLiteral("file_path")) : QString();
    if (text::strip(file_path).isEmpty())
        throw SearchIndexingError(QStringLiteral("indexing_failed_source_missing"), false,
                                  QStringLiteral("Source file path is empty for source_id=%1").arg(source_id));
    if (row && row->contains(QStringLiteral("unreadable")) && row->value(QStringLiteral("unreadable")).toLongLong() != 0)
        throw SearchIndexingError(QStringLiteral("indexing_failed_source_unreadable"), false,
                                  QStringLiteral("Source is marked unreadable for source_id=%1").arg(source_id));
    QString language = row_text(*row, QStringLiteral("language"));
    if (language.isEmpty())
        language = QStringLiteral("other");

    try {
        bool ocr_owed = false;
        std::vector<Json> chunks = extract_pdf_chunks(source_id, project_source_id, file_path, language,
                                                      status_callback, should_cancel, &ocr_owed);
        check_index_cancel(should_cancel);
        append_annotation_chunks(chunks, source_id, project_source_id);
        std::erase_if(chunks, [](const Json& chunk) { return chunk.value("chunk_text", std::string()).empty(); });
        // Pages whose recognition never ran say nothing about the text they hold: another try,
        // on a quieter machine or with a runtime, may read them.
        if (chunks.empty() && ocr_owed)
            throw SearchIndexingError(QStringLiteral("indexing_failed_generic"), true,
                                      QStringLiteral("OCR could not run on the pages that need it for source_id=%1 "
                                                     "project_source_id=%2")
                                          .arg(source_id)
                                          .arg(project_source_id));
        if (chunks.empty())
            throw SearchIndexingError(QStringLiteral("indexing_failed_no_text"), false,
                                      QStringLiteral("No indexable text chunks extracted for source_id=%1 project_source_id=%2")
                                          .arg(source_id)
                                          .arg(project_source_id));

        std::lock_guard lock(source_index_lock(source_id));
        check_index_cancel(should_cancel);
        const std::shared_ptr<const Json> current = _load_index_metadata(source_id);
        Json merged = Json::array();
        for (const Json& entry : *current)
            if (!(entry.is_object() && entry_link(entry) == project_source_id))
                merged.push_back(entry);
        for (Json& chunk : chunks)
            merged.push_back(std::move(chunk));
        write_index_metadata_atomic(_index_file_path(source_id), merged, language);
    } catch (const SearchIndexingError&) {
        throw;
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error,
                         QStringLiteral("Search indexing failed for source_id=%1 project_source_id=%2")
                             .arg(source_id)
                             .arg(project_source_id),
                         e);
        const auto* error = dynamic_cast<const Error*>(&e);
        throw SearchIndexingError(QStringLiteral("indexing_failed_generic"), true,
                                  error ? error->message() : QString::fromLocal8Bit(e.what()));
    }
}

int SearchEngine::remove_source_index(qint64 source_id)
{
    std::lock_guard lock(source_index_lock(source_id));
    const QString chunk_file = _index_file_path(source_id);
    drop_cached_metadata(resolved_path(chunk_file));
    // A cache of the chunk file, not one of the index files counted here.
    QFile::remove(compact_path(source_id));
    int removed = 0;
    for (const QString& path : {chunk_file, QDir(index_dir()).filePath(QStringLiteral("source_%1.npy").arg(source_id))}) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        if (QFile::remove(path)) {
            ++removed;
        } else {
            search_engine_log.error(QStringLiteral("Failed to delete search index file for source_id=%1 path=%2").arg(source_id).arg(path));
        }
    }
    return removed;
}

int SearchEngine::cleanup_orphan_indexes()
{
    const QDir folder(index_dir());
    if (!folder.exists())
        return 0;
    QSet<qint64> ids;
    try {
        for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT id FROM sources")).fetchall())
            ids.insert(row.value(0).toLongLong());
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error, QStringLiteral("Could not load source ids while cleaning search indexes."), e);
        return 0;
    }
    // Folded copies of sources that no longer exist go too, uncounted: they are caches.
    const QDir copies(compact_dir());
    for (const QString& name : copies.entryList({QStringLiteral("source_*.folded")}, QDir::Files | QDir::NoSymLinks)) {
        bool ok = false;
        const qint64 id = name.mid(7, name.size() - 7 - 7).toLongLong(&ok);
        if (ok && !ids.contains(id))
            QFile::remove(copies.filePath(name));
    }
    fs::remove_abandoned_temporaries(compact_dir());
    int removed = 0;
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!name.startsWith(QStringLiteral("source_")))
            continue;
        QString middle = name.mid(7);
        if (middle.endsWith(QStringLiteral("_meta.json")))
            middle.chop(10);
        else if (middle.endsWith(QStringLiteral(".npy")))
            middle.chop(4);
        else
            continue;
        bool all_digits = !middle.isEmpty();
        for (const QChar c : middle)
            all_digits = all_digits && c >= u'0' && c <= u'9';
        if (!all_digits)
            continue;
        bool ok = false;
        const qint64 id = middle.toLongLong(&ok);
        if (ok && ids.contains(id))
            continue;
        const QString path = folder.filePath(name);
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            continue;
        if (QFile::remove(path)) {
            drop_cached_metadata(resolved_path(path));
            ++removed;
        } else {
            search_engine_log.error(QStringLiteral("Failed to remove orphan search index file: %1").arg(path));
        }
    }
    return removed;
}

void SearchEngine::clear_exact_search_memory_caches()
{
    {
        QMutexLocker lock(&ocr_text_cache().mutex);
        ocr_text_cache().map.clear();
    }
    {
        QMutexLocker lock(&page_text_cache().mutex);
        page_text_cache().map.clear();
    }
    {
        MetadataCache& cache = metadata_cache();
        QMutexLocker lock(&cache.mutex);
        cache.order.clear();
        cache.index.clear();
        cache.total = 0;
    }
    {
        QMutexLocker lock(&link_set_cache().mutex);
        link_set_cache().sets.clear();
    }
    {
        CompactCache& copies = compact_cache();
        QMutexLocker lock(&copies.mutex);
        copies.clear_locked();
    }
}

// ---- Search ----------------------------------------------------------------------------------------------

// The folded copies a result set refers to are held as untyped pointers: the record type of the
// copies is private to this file.
struct ExactSearchHits::Data {
    struct Source {
        qint64 source_id = 0;
        QString title;
        QString language;
    };
    struct Copy {
        std::shared_ptr<const void> copy;  // a CompactText, kept mapped while results refer to it
        quint32 source = 0;
    };
    // A result: excerpt `excerpt` of page text `page` of copy `copy`, or, with `copy` RECORD,
    // record `page`.
    struct Ref {
        static constexpr quint32 RECORD = std::numeric_limits<quint32>::max();
        quint32 copy = RECORD;
        quint32 page = 0;
        quint32 excerpt = 0;
    };
    // The excerpts of the page texts cut last: the results of one page text lie close together.
    struct Memo {
        struct Entry {
            quint32 copy = Ref::RECORD;
            quint32 page = 0;
            std::vector<ExactSearchExcerpt> excerpts;
        };
        std::array<Entry, 8> entries;
        size_t next = 0;
    };

    QString needle;
    std::vector<Source> sources;
    std::vector<Copy> copies;
    std::vector<ExactSearchResult> records;
    std::vector<Ref> order;

    mutable QMutex memo_mutex;
    mutable Memo memo;
    mutable std::atomic<size_t> made{0};

    const CompactText& copy_of(const Ref& ref) const { return *static_cast<const CompactText*>(copies[ref.copy].copy.get()); }
    const Source& source_of(const Ref& ref) const { return sources[copies[ref.copy].source]; }

    ExactSearchResult record(const Ref& ref, Memo& cache) const
    {
        if (ref.copy == Ref::RECORD)
            return records[ref.page];
        const CompactText& copy = copy_of(ref);
        const CompactPage& page = copy.pages()[ref.page];
        const Source& source = source_of(ref);
        Memo::Entry* entry = nullptr;
        for (Memo::Entry& candidate : cache.entries)
            if (candidate.copy == ref.copy && candidate.page == ref.page)
                entry = &candidate;
        if (!entry) {
            entry = &cache.entries[cache.next];
            cache.next = (cache.next + 1) % cache.entries.size();
            entry->copy = ref.copy;
            entry->page = ref.page;
            entry->excerpts.clear();
            copy_page_excerpts(copy, page, needle, source.language, entry->excerpts);
        }
        return copy_record(copy, page, entry->excerpts.at(ref.excerpt), source.source_id, source.title);
    }
};

ExactSearchHits::ExactSearchHits(std::unique_ptr<Data> data) : _data(std::move(data)) {}

ExactSearchHits::~ExactSearchHits() = default;

ExactSearchHitsPtr ExactSearchHits::from_results(std::vector<ExactSearchResult> results)
{
    auto data = std::make_unique<Data>();
    data->order.reserve(results.size());
    for (size_t k = 0; k < results.size(); ++k)
        data->order.push_back({Data::Ref::RECORD, quint32(k), 0});
    data->records = std::move(results);
    return std::make_shared<const ExactSearchHits>(std::move(data));
}

size_t ExactSearchHits::size() const
{
    return _data->order.size();
}

ExactSearchResult ExactSearchHits::at(size_t k) const
{
    const Data::Ref& ref = _data->order.at(k);
    _data->made.fetch_add(1, std::memory_order_relaxed);
    if (ref.copy == Data::Ref::RECORD)
        return _data->records[ref.page];
    QMutexLocker lock(&_data->memo_mutex);
    return _data->record(ref, _data->memo);
}

std::vector<ExactSearchResult> ExactSearchHits::to_vector() const
{
    std::vector<ExactSearchResult> results;
    results.reserve(size());
    prefer_huge_pages(results.data(), size() * sizeof(ExactSearchResult));
    Data::Memo cache;
    for (const Data::Ref& ref : _data->order)
        results.push_back(_data->record(ref, cache));
    return results;
}

qint64 ExactSearchHits::source_id(size_t k) const
{
    const Data::Ref& ref = _data->order.at(k);
    return ref.copy == Data::Ref::RECORD ? _data->records[ref.page].source_id : _data->source_of(ref).source_id;
}

const QString& ExactSearchHits::source_title(size_t k) const
{
    const Data::Ref& ref = _data->order.at(k);
    return ref.copy == Data::Ref::RECORD ? _data->records[ref.page].source_title : _data->source_of(ref).title;
}

size_t ExactSearchHits::records_made() const
{
    return _data->made.load(std::memory_order_relaxed);
}


std::vector<ExactSearchResult> SearchEngine::search_exact(const QString& query, qint64 project_id, std::optional<int> top_k,
                                                          const StatusCallback& status_callback,
                                                          const CancelCallback& should_cancel)
{
    return search_exact_hits(query, project_id, top_k, status_callback, should_cancel)->to_vector();
}

ExactSearchHitsPtr SearchEngine::search_exact_hits(const QString& query, qint64 project_id, std::optional<int> top_k,
                                                   const StatusCallback& status_callback,
                                                   const CancelCallback& should_cancel)
{
    const auto nothing = [] { return std::make_shared<const ExactSearchHits>(std::make_unique<ExactSearchHits::Data>()); };
    const QString normalized = _normalize_text(query);
    if (normalized.isEmpty())
        return nothing();
    // Each source's hits in batches of their own, so that combining them never moves earlier ones.
    // The hits of a batch share its score.
    struct Batch {
        std::vector<Hit> hits;
        std::vector<LazyHit> lazy;
        std::shared_ptr<const CompactText> copy;
        size_t source = 0;  // position in `sources`
        double score = 0;
        bool empty() const { return hits.empty() && lazy.empty(); }
    };
    std::vector<Batch> batches;
    std::vector<SourceVisit> sources;
    size_t gathered = 0;
    auto data = std::make_unique<ExactSearchHits::Data>();
    try {
        check_search_cancel(should_cancel);
        const QString needle = _search_fold(normalized);
        data->needle = needle;
        auto connection = DatabaseManager::connect();

        QHash<qint64, size_t> position;
        for (const Row& row : connection
                                  ->execute(QStringLiteral("SELECT source_id, id FROM project_sources WHERE project_id = ?"),
                                            {project_id})
                                  .fetchall()) {
            const qint64 source_id = row.value(0).toLongLong();
            if (!position.contains(source_id)) {
                position.insert(source_id, sources.size());
                sources.push_back({source_id, {}, {}, {}, {}, false});
            }
            sources[position.value(source_id)].links.insert(row.value(1).toLongLong());
        }
        if (sources.empty())
            return nothing();

        const int total = int(sources.size());
        // The project's source rows and the links holding highlights or notes, each in one query
        // rather than one per source: past a few hundred sources the queries cost more than the
        // scan of the texts.
        QHash<qint64, Row> source_rows;
        for (Row& row : connection
                            ->execute(QStringLiteral("SELECT * FROM sources WHERE id IN "
                                                     "(SELECT source_id FROM project_sources WHERE project_id = ?)"),
                                      {project_id})
                            .fetchall()) {
            const qint64 id = row.value(QStringLiteral("id")).toLongLong();
            source_rows.insert(id, std::move(row));
        }
        QSet<qint64> annotated;
        for (const Row& row :
             connection
                 ->execute(QStringLiteral("SELECT project_source_id FROM highlights WHERE project_source_id IN "
                                          "(SELECT id FROM project_sources WHERE project_id = ?) "
                                          "UNION SELECT project_source_id FROM notes WHERE project_source_id IN "
                                          "(SELECT id FROM project_sources WHERE project_id = ?)"),
                           {project_id, project_id})
                 .fetchall())
            annotated.insert(row.value(0).toLongLong());
        for (SourceVisit& source : sources) {
            const auto found = source_rows.constFind(source.source_id);
            const std::optional<Row> row = found == source_rows.constEnd() ? std::nullopt : std::optional<Row>(*found);
            const QString title = row ? text::strip(row_text(*row, QStringLiteral("title"))) : QString();
            source.file_path = row ? row_text(*row, QStringLiteral("file_path")) : QString();
            source.language = row ? row_text(*row, QStringLiteral("language")) : QString();
            if (source.language.isEmpty())
                source.language = QStringLiteral("other");
            source.unreadable = row && row->contains(QStringLiteral("unreadable"))
                                && row->value(QStringLiteral("unreadable")).toLongLong() != 0;
            if (!title.isEmpty())
                source.title = row_text(*row, QStringLiteral("title"));
            else if (!QFileInfo(source.file_path).fileName().isEmpty())
                source.title = QFileInfo(source.file_path).fileName();
            else
                source.title = translated(QStringLiteral("untitled_source"), QStringLiteral("Untitled source"));
        }

        IndexMatchPrefetch prefetch(sources, needle, should_cancel);
        for (int i = 0; i < total; ++i) {
            SourceVisit& source = sources[size_t(i)];
            check_search_cancel(should_cancel);
            if (status_callback)
                status_callback(progress_text(QStringLiteral("searching_progress"),
                                              QStringLiteral("Searching... {current}/{total}"), i + 1, total));
            check_search_cancel(should_cancel);
            auto [index_hits, index_found, indexed] = prefetch.take(size_t(i));
            check_search_cancel(should_cancel);
            std::vector<Hit> annotation_hits;
            if (std::any_of(source.links.cbegin(), source.links.cend(), [&](qint64 link) { return annotated.contains(link); }))
                annotation_hits = annotation_matches_from_db(source, needle, should_cancel);
            check_search_cancel(should_cancel);
            // Early stops count hits as found, before duplicates are merged.
            const bool any = index_found > 0 || !annotation_hits.empty();
            gathered += index_found + annotation_hits.size();
            batches.push_back({std::move(index_hits.eager), std::move(index_hits.lazy), std::move(index_hits.copy),
                               size_t(i), 1.35});
            merge_duplicates(annotation_hits);
            batches.push_back({std::move(annotation_hits), {}, {}, size_t(i), 2.0});
            if (any && top_k && gathered >= early_stop_bound(top_k, 36))
                break;
            if (indexed)
                continue;
            if (text::strip(source.file_path).isEmpty() || source.unreadable)
                continue;
            std::vector<Hit> scanned;
            scan_pdf_live(scanned, gathered, source, *source.links.constBegin(), needle, top_k, should_cancel);
            gathered += scanned.size();
            merge_duplicates(scanned);
            batches.push_back({std::move(scanned), {}, {}, size_t(i), 1.0});
            if (top_k && gathered >= early_stop_bound(top_k, 40))
                break;
        }
    } catch (const SearchCancelled&) {
        return nothing();
    }

    // Titles rank by code point once per source rather than at every comparison of the sort.
    std::vector<int> title_rank(sources.size(), 0);
    {
        std::vector<size_t> by_title(sources.size());
        for (size_t k = 0; k < by_title.size(); ++k)
            by_title[k] = k;
        std::stable_sort(by_title.begin(), by_title.end(), [&](size_t a, size_t b) {
            return sources[a].title != sources[b].title && code_point_less(sources[a].title, sources[b].title);
        });
        for (size_t k = 1; k < by_title.size(); ++k)
            title_rank[by_title[k]] = title_rank[by_title[k - 1]]
                                      + (sources[by_title[k]].title != sources[by_title[k - 1]].title ? 1 : 0);
    }
    // Hits in their final order. Batches are ordered as wholes by score and title, which their
    // hits share; only the hits of one title are sorted by page and first match, in a small key
    // array, and hits equal in every key keep the order in which they were found. A frequent word
    // gives a million hits, whose full sort the caller would wait for.
    using Ref = ExactSearchHits::Data::Ref;
    // Small keys for the sort to move; `place` is where the hit's reference lies in `refs`, in
    // the order found (records are numbered with 32 bits as well).
    struct PlaceKey {
        qsizetype start;
        int page;
        quint32 place;
    };
    std::vector<Ref> refs;
    std::vector<Batch*> runs;
    runs.reserve(batches.size());
    for (Batch& batch : batches)
        if (!batch.empty())
            runs.push_back(&batch);
    const auto ranks_before = [&](const Batch* a, const Batch* b) {
        if (a->score != b->score)
            return a->score > b->score;
        return title_rank[a->source] < title_rank[b->source];
    };
    std::stable_sort(runs.begin(), runs.end(), ranks_before);
    data->sources.reserve(sources.size());
    for (const SourceVisit& source : sources)
        data->sources.push_back({source.source_id, source.title, source.language});
    std::vector<Ref>& order = data->order;
    order.reserve(gathered);
    std::vector<PlaceKey> keys;
    for (size_t k = 0; k < runs.size();) {
        size_t end = k + 1;
        while (end < runs.size() && !ranks_before(runs[k], runs[end]))
            ++end;
        keys.clear();
        refs.clear();
        size_t run_size = 0;
        for (size_t r = k; r < end; ++r)
            run_size += runs[r]->lazy.size() + runs[r]->hits.size();
        keys.reserve(run_size);
        refs.reserve(run_size);
        for (size_t r = k; r < end; ++r) {
            Batch& batch = *runs[r];
            if (!batch.lazy.empty()) {
                const auto copy_index = quint32(data->copies.size());
                data->copies.push_back({std::move(batch.copy), quint32(batch.source)});
                for (const LazyHit& hit : batch.lazy) {
                    keys.push_back({hit.first_start, hit.page_number, quint32(refs.size())});
                    refs.push_back({copy_index, hit.page, hit.excerpt});
                }
            }
            for (Hit& hit : batch.hits) {
                ExactSearchResult& result = hit.result;
                keys.push_back({result.match_ranges.empty() ? 0 : result.match_ranges.front().first,
                                result.page_number.value_or(0), quint32(refs.size())});
                refs.push_back({Ref::RECORD, quint32(data->records.size()), 0});
                data->records.push_back(std::move(result));
            }
        }
        const auto by_start = [](const PlaceKey& a, const PlaceKey& b) {
            return a.start != b.start ? a.start < b.start : a.place < b.place;
        };
        // A source's hits come page by page: then only each page's few hits need sorting.
        if (std::is_sorted(keys.begin(), keys.end(), [](const PlaceKey& a, const PlaceKey& b) { return a.page < b.page; })) {
            for (auto from = keys.begin(); from != keys.end();) {
                auto to = std::find_if(from, keys.end(), [&](const PlaceKey& key) { return key.page != from->page; });
                std::sort(from, to, by_start);
                from = to;
            }
        } else {
            std::sort(keys.begin(), keys.end(), [&](const PlaceKey& a, const PlaceKey& b) {
                return a.page != b.page ? a.page < b.page : by_start(a, b);
            });
        }
        for (const PlaceKey& key : keys)
            order.push_back(refs[key.place]);
        k = end;
    }
    if (top_k)
        order.resize(std::min(order.size(), size_t(std::max(0, *top_k))));
    return std::make_shared<const ExactSearchHits>(std::move(data));
}

// ---- Services ------------------------------------------------------------------------------------------

namespace {

class ExactSearchServices : public OcrSearchServices {
public:
    explicit ExactSearchServices(std::shared_ptr<OcrSearchServices> previous) : _previous(std::move(previous)) {}
    int remove_source_index(qint64 source_id) override { return SearchEngine::remove_source_index(source_id); }
    int cleanup_orphan_indexes() override { return SearchEngine::cleanup_orphan_indexes(); }
    void remove_ocr_analysis_cache_for_source(const QString& pdf_path) override
    {
        if (_previous)
            _previous->remove_ocr_analysis_cache_for_source(pdf_path);
    }

private:
    std::shared_ptr<OcrSearchServices> _previous;
};

} // namespace

void install_exact_search_services()
{
    const std::shared_ptr<OcrSearchServices> current = ocr_search_services();
    // Services installed on purpose before the start (a stand-in of a test) are left in place.
    if (current && typeid(*current) != typeid(OcrSearchServices))
        return;
    install_ocr_search_services(std::make_shared<ExactSearchServices>(current));
}

} // namespace velmoran
