#pragma once

// The folded copy of a chunk file: its layout on disk (header, link ids, page records, foldings,
// texts, sentences, locale), the checks a copy must pass before it is used, and the in-memory
// object that reads a mapped or held copy.

#include "core/exact_search/exact_search_support.h"
#include "core/exact_search/exact_text_folding.h"
#include "core/semantic_passage_focus.h"
#include "util/mapped_reads.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace velmoran::exact_search {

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
// size, modification time and inode (an atomic replace always gives a new inode) and with the
// check sum of its bytes, so that the first search after a start reads one compact file per source
// instead of parsing JSON. A copy whose stamp differs only in the modification time or the inode
// (a folder copied or restored) is kept when the chunk file still has the bytes the check sum
// names; one of another size, or with other bytes, is built again. A copy's tables are read into
// memory when it is opened; a search reads its foldings (and the sentences of the pages it hits)
// from the file into buffers of its own, and the file is mapped only once a text is cut from it
// (a record, or the excerpts of a page that does not fold unit for unit): a thousand mappings
// touched page by page cost a first search after a start more than reading the same bytes. Another program may write a file in place meanwhile: every read of the
// mapping goes through a guard that turns a read past the file's new end into a copy found
// damaged, and a search that read the file while its stamp changed drops what it found there. A
// file is synced before it takes its name, so a crash leaves the old copy or none; its structure
// is checked when it is opened, a page's folding and sentences when a search finds a match in it,
// and its text when a hit on it is made into a record, so damage found there makes the copy be
// built again.
struct CompactToken {
    qint64 mtime_ns = 0;
    qint64 size = 0;
    qint64 inode = 0;
    friend bool operator==(const CompactToken&, const CompactToken&) = default;
};

std::optional<CompactToken> examine_compact(const QString& path);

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
    quint64 sentence_bytes;
    quint64 locale_offset;  // then the locale the sentences were found for, in UTF-8, to the end
    quint64 locale_bytes;
    quint32 format_version;  // COMPACT_FORMAT_VERSION
    quint32 text_version;    // folded_text_version() of the process that wrote it
    // Of the header (this field as 0), the link ids and the page records: a changed count,
    // offset, link or page number is found when the copy is mapped, not when a hit is cut.
    quint64 tables_checksum;
    quint64 chunk_checksum;  // chunk_file_checksum() of the chunk file it was built from
};

struct CompactPage {
    qint64 link;
    qint64 page;
    quint64 folded_start;  // in the foldings
    quint64 folded_size;   // without the line feed
    quint64 plain_start;   // in the texts
    quint64 plain_size;
    quint64 checksum;      // of the folding and the sentences (what finding and ordering hits read)
    quint32 type_size;     // bytes of the type, right after the text
    quint8 has_page;
    quint8 unit_for_unit;
    quint8 sentences_usable;  // 0: the sentences are not pieces of the text, none are stored
    quint8 sentence_form;     // COMPACT_SENTENCE_WIDE, _NARROW or _SHORT: how its sentences are stored
    quint64 sentences_at;     // in the sentences' bytes, where this text's begin
    quint32 sentence_count;
    quint32 text_units;       // UTF-16 units of the text, which the sentences' places count
    quint64 text_checksum;    // of the text and its type (what records are cut from)
};

// The sentences of a page text are stored in the narrowest of three forms that holds all of them:
// a frequent word reads the sentences of every page it hits, and they were most of what the first
// search after a start read from the disk beyond the foldings. Most pages are short and of
// characters that take one unit each, so that a sentence lies at the unit its span starts at and
// is as long as its span: the short form keeps only the span. Every form is a multiple of four
// bytes, so that the records of each page stay aligned after those of the pages before it.
constexpr quint8 COMPACT_SENTENCE_WIDE = 0;
constexpr quint8 COMPACT_SENTENCE_NARROW = 1;
constexpr quint8 COMPACT_SENTENCE_SHORT = 2;

// Any sentence of any page.
struct CompactSentence {
    quint32 at;
    quint32 size;
    quint32 start;
    quint32 end;
    quint8 complete_start;
    quint8 complete_end;
    quint16 unused;
};

// A page whose places and sizes fit 16 bits and whose spans fit 15: the top bit of `start` and
// of `end` holds the flag of that side.
struct CompactSentenceNarrow {
    quint16 at;
    quint16 size;
    quint16 start;
    quint16 end;
};

// As narrow, where every sentence lies at its span's start and is as long as its span.
struct CompactSentenceShort {
    quint16 start;
    quint16 end;
};

constexpr quint16 COMPACT_SENTENCE_FLAG = 0x8000;

// Bytes of one sentence in `form`; 0 for no form.
constexpr quint64 compact_sentence_bytes(quint8 form)
{
    return form == COMPACT_SENTENCE_WIDE     ? sizeof(CompactSentence)
           : form == COMPACT_SENTENCE_NARROW ? sizeof(CompactSentenceNarrow)
           : form == COMPACT_SENTENCE_SHORT  ? sizeof(CompactSentenceShort)
                                             : 0;
}

static_assert(std::is_trivially_copyable_v<CompactHeader> && std::is_trivially_copyable_v<CompactPage>
              && std::is_trivially_copyable_v<CompactSentence>);
static_assert(sizeof(CompactHeader) % 8 == 0 && sizeof(CompactPage) % 8 == 0 && sizeof(CompactSentence) == 20
              && sizeof(CompactSentenceNarrow) == 8 && sizeof(CompactSentenceShort) == 4);

// Copies of an earlier layout ("VMFOLD02" without sentences, "VMFOLD03" with check sums that
// only held within the process that wrote them, "VMFOLD04" with one check sum a page over its
// folding and its text together, "VMFOLD05" with every sentence in the wide form, "VMFOLD06"
// without the chunk file's check sum, "VMFOLD07" holding page texts read before accents were
// joined as they were stored, "VMFOLD08" leaving such page texts out) are not recognised, so they
// are built again and replaced like any copy that does not fit its chunk file.
constexpr std::array<char, 8> COMPACT_MAGIC{'V', 'M', 'F', 'O', 'L', 'D', '0', '9'};
constexpr quint32 COMPACT_FORMAT_VERSION = 9;

constexpr quint64 compact_align8(quint64 value)
{
    return (value + 7) / 8 * 8;
}

// Covers a page text's folding and its sentences with what says how many there are and what their
// places count, so that a damaged sentence can never cut an excerpt: all a search reads of a page
// to find its hits and order them.
quint64 page_checksum(const char* folded, size_t folded_size, const CompactPage& page, const char* sentences);
// Covers a page's text and type, which only the records cut from it read: checked when a hit is
// made into its record, so that a frequent word's search does not read the text of every page.
quint64 page_text_checksum(const char* plain, size_t plain_size);

// Page texts of folded copies whose text and type were checked (tests and benchmarks).
extern std::atomic<qint64> folded_page_text_checks;

// Whether a page text's `count` sentences stored in `form` at `sentences` lie inside its `units`
// UTF-16 units, in order, with their flags as written: what a copy is written with and what a
// mapped copy is checked against.
bool compact_sentences_fit(const char* sentences, quint8 form, quint32 count, quint32 units);

// The check sum of a copy's tables as its header records it; `bytes` hold at least the tables.
quint64 tables_checksum(const char* bytes, quint64 link_count, quint64 page_count);
// The bytes of the header, link ids and page records a header says its copy begins with; nothing
// when they cannot fit in `file_size` bytes.
std::optional<quint64> compact_tables_bytes(const CompactHeader& header, quint64 file_size);

// Reads `size` bytes of `fd` from `offset` on into `out`; false when they could not all be read.
bool read_file_bytes(int fd, char* out, size_t size, off_t offset);
// Writes `bytes` at the descriptor's position; false when not all of them were written.
bool write_file_bytes(int fd, const QByteArray& bytes);
// The copy's file at `path` mapped, when it is still the file stamped `stamp` and `size` bytes
// long; null otherwise.
const char* map_copy_file(const QString& path, const CompactToken& stamp, size_t size);

// Bytes a copy is read into, not cleared when they grow: what is read overwrites them.
class ReadBuffer {
public:
    char* reserve(size_t size)
    {
        if (size > _capacity) {
            _capacity = std::max({size, 2 * _capacity, size_t(64) << 10});
            _bytes.reset(new char[_capacity]);
        }
        return _bytes.get();
    }
    size_t capacity() const { return _capacity; }

private:
    std::unique_ptr<char[]> _bytes;
    size_t _capacity = 0;
};

// What copies are opened and searched with. Shared by every search: the threads that search
// copies ahead of a search are new at each search, and buffers of their own would be allocated
// and faulted in anew each time.
struct ReadBuffers {
    ReadBuffer start;      // a copy's header and tables
    ReadBuffer foldings;
    ReadBuffer sentences;
};

// Buffers of the shared ones, given back when they go out of scope.
class PooledReadBuffers {
public:
    PooledReadBuffers();
    ~PooledReadBuffers();
    PooledReadBuffers(const PooledReadBuffers&) = delete;
    PooledReadBuffers& operator=(const PooledReadBuffers&) = delete;
    ReadBuffers* operator->() const { return _buffers.get(); }

private:
    std::unique_ptr<ReadBuffers> _buffers;
};

// The check sum of a chunk file's bytes: XXH64 of each block in turn, each seeded with the sum of
// the blocks before it.
constexpr size_t CHUNK_CHECKSUM_BLOCK = size_t(1) << 20;
constexpr quint64 CHUNK_CHECKSUM_SEED = 0xc4a2c;
quint64 chunk_bytes_checksum(const char* bytes, size_t size);
// The same of the chunk file at `path`, read while `token` still stamps it; nothing when it cannot
// be read or changed meanwhile.
std::optional<quint64> chunk_file_checksum(const QString& path, const CompactToken& token);
// Chunk files read for their check sum (tests and benchmarks).
extern std::atomic<qint64> chunk_file_checksums;
// Beside a copy whose chunk file was found by its bytes to be the one the copy was built from
// (a copied or restored storage folder): the record of that finding, by both files' stamps.
QString compact_confirmation_path(const QString& copy_path);

class CompactText {
public:
    // A copy over `size` bytes at `data`, or nothing when they do not hold a whole, consistent
    // copy. A `mapped` copy is the file `file` as `file_stamp` found it (file_unchanged), with
    // `data` null: the file is mapped at the first read of it through read_safely() and unmapped
    // with the copy; its header, link ids and page records are read from `tables`, a copy of them
    // in memory. `chunk_token`, when given, is the stamp of the chunk file the copy was found to
    // hold, when its own differs from it.
    static std::shared_ptr<const CompactText> adopt(const char* data, size_t size, bool mapped, QByteArray owned = {},
                                                    const QString& file = {}, const CompactToken& file_stamp = {},
                                                    QByteArray tables = {},
                                                    const std::optional<CompactToken>& chunk_token = std::nullopt)
    {
        auto copy = std::shared_ptr<CompactText>(new CompactText(data, size, mapped, std::move(owned), std::move(tables)));
        copy->_file = file;
        copy->_file_stamp = file_stamp;
        if (!copy->consistent()) {
            copy->_mapped = false;
            return nullptr;
        }
        const CompactHeader& h = copy->header();
        copy->_page_count = size_t(h.page_count);
        copy->_chunk_token = chunk_token.value_or(h.token);
        copy->_checked = std::make_unique<std::atomic<quint8>[]>(copy->_page_count);
        copy->_sentences = std::make_unique<std::atomic<const PageSentences*>[]>(copy->_page_count);
        return copy;
    }

    // Reads nothing of the mapping: its file may have been cut short since.
    ~CompactText()
    {
        for (size_t k = 0; _sentences && k < _page_count; ++k)
            if (const PageSentences* sentences = _sentences[k].load(); sentences != seen_once())
                delete sentences;
        if (_mapped && _data)
            ::munmap(const_cast<char*>(_data), _size);
        if (const int fd = _descriptor.load(); fd >= 0)
            ::close(fd);
    }

    // Whether a mapped copy's file is as it was when mapped and every read of it succeeded. Another
    // program may write the file in place (a sync or backup tool): every use of a mapped copy asks
    // this first, and its reads are guarded for a change after that.
    bool file_unchanged() const
    {
        return !_mapped || (!_faulted.load(std::memory_order_relaxed) && examine_compact(_file) == _file_stamp);
    }
    // Runs `read`, which reads bytes of the copy past its tables (see mapped_reads::guarded for
    // what it may hold); false, and the copy is no longer used, when its file was cut short under
    // the read.
    template <typename Read>
    bool read_safely(Read&& read) const
    {
        if (!_mapped) {
            std::forward<Read>(read)();
            return true;
        }
        const char* const data = mapping();
        if (data && mapped_reads::guarded(data, _size, std::forward<Read>(read)))
            return true;
        _faulted.store(true, std::memory_order_relaxed);
        return false;
    }
    // Copies `size` bytes of the copy from `offset` to `out`; false when they could not be read.
    bool copy_bytes(quint64 offset, size_t size, char* out) const
    {
        return read_safely([&] { std::memcpy(out, mapping() + offset, size); });
    }
    // Copies the bytes [offset, offset + size) into a new array; nothing when they could not be read.
    std::optional<QByteArray> bytes(quint64 offset, size_t size) const
    {
        QByteArray out(qsizetype(size), Qt::Uninitialized);
        if (!copy_bytes(offset, size, out.data()))
            return std::nullopt;
        return out;
    }
    // The stamp of the chunk file the copy was built from, kept apart from the mapping.
    const CompactToken& chunk_token() const { return _chunk_token; }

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
    const QString& stored_locale() const
    {
        return stored_locale([this](quint64 offset, size_t size) { return bytes(offset, size); });
    }
    // The same, read (when it was not yet) by `read`, which gives the bytes [offset, offset + size)
    // of the copy or nothing.
    template <typename Read>
    const QString& stored_locale(Read&& read) const
    {
        // Read at the first search with a hit in the copy, not when it is opened: the locale lies
        // at the end of the file, and reading it there for every copy cost the first search after
        // a start a read (with its page cache dropped, a read of the disk) a copy.
        // A locale that could not be read is none (no source's language is empty).
        std::call_once(_locale_read, [&] {
            if (const std::optional<QByteArray> bytes = read(header().locale_offset, size_t(header().locale_bytes)))
                _locale = QString::fromUtf8(*bytes);
        });
        return _locale;
    }
    // Where page `page`'s stored sentences lie in the copy: read through read_safely().
    quint64 stored_sentences_offset(const CompactPage& page) const { return header().sentence_offset + page.sentences_at; }
    const char* stored_sentences(const CompactPage& page) const { return mapping() + stored_sentences_offset(page); }
    quint64 stored_sentences_bytes(const CompactPage& page) const
    {
        return page.sentence_count * compact_sentence_bytes(page.sentence_form);
    }
    // Calls `visit` with page `page`'s sentences stored at `bytes` (the copy's own, or a copy of
    // them) as a span of the records of its form.
    template <typename Visit>
    decltype(auto) visit_stored_sentences(const CompactPage& page, Visit&& visit, const char* bytes = nullptr) const
    {
        if (!bytes)
            bytes = stored_sentences(page);
        const size_t count = page.sentence_count;
        if (page.sentence_form == COMPACT_SENTENCE_SHORT)
            return visit(std::span<const CompactSentenceShort>(reinterpret_cast<const CompactSentenceShort*>(bytes), count));
        if (page.sentence_form == COMPACT_SENTENCE_NARROW)
            return visit(std::span<const CompactSentenceNarrow>(reinterpret_cast<const CompactSentenceNarrow*>(bytes), count));
        return visit(std::span<const CompactSentence>(reinterpret_cast<const CompactSentence*>(bytes), count));
    }
    CompactText(const CompactText&) = delete;
    CompactText& operator=(const CompactText&) = delete;

    // The tables, read from memory.
    const CompactHeader& header() const { return *reinterpret_cast<const CompactHeader*>(_tables); }
    const qint64* links() const { return reinterpret_cast<const qint64*>(_tables + sizeof(CompactHeader)); }
    const CompactPage* pages() const
    {
        return reinterpret_cast<const CompactPage*>(_tables + sizeof(CompactHeader) + header().link_count * sizeof(qint64));
    }
    // The rest, read only through read_safely().
    const char* folded() const { return mapping() + header().folded_offset; }
    const char* plain() const { return mapping() + header().plain_offset; }
    size_t size() const { return _size; }
    // Whether the copy is its file's (mapped when first read), not bytes held in memory.
    bool mapped() const { return _mapped; }
    // The bytes of a copy held in memory; null for a file's.
    const char* held_bytes() const { return _mapped ? nullptr : _data; }
    const QString& file() const { return _file; }
    const CompactToken& file_stamp() const { return _file_stamp; }
    // The descriptor the copy's file was opened with, kept for the search that follows the opening
    // (another opening would walk the path again); the first to take it closes it, -1 once taken.
    void keep_descriptor(int fd) const { _descriptor.store(fd); }
    int take_descriptor() const { return _descriptor.exchange(-1); }
    bool has_link(qint64 link) const
    {
        return std::binary_search(links(), links() + header().link_count, link);
    }
    // What a search reads of a page to find and order its hits: its folding, the line feed after
    // it and its sentences. Checked once a mapping: a frequent word hits every page at every
    // search, and hashing them all again costs more than cutting their excerpts. The line feed is
    // checked here rather than when the copy is mapped: reading it for every page of every copy
    // made the first search after a start touch the whole of each copy's foldings, and it only
    // matters where a match could run on into the next page, which starts in this one.
    bool page_searchable(const CompactPage& page) const
    {
        if (_checked[index_of(page)].load(std::memory_order_relaxed) & SEARCHABLE)
            return true;
        bool sound = false;
        const bool read = read_safely(
            [&] { sound = page_searchable(page, folded() + page.folded_start, stored_sentences(page)); });
        return read && sound;
    }
    // The same, of the page's folding (and the line feed after it) and sentences as read into
    // `folding` and `sentences`, which a search then reads them from.
    bool page_searchable(const CompactPage& page, const char* folding, const char* sentences) const
    {
        std::atomic<quint8>& checked = _checked[index_of(page)];
        if (checked.load(std::memory_order_relaxed) & SEARCHABLE)
            return true;
        const bool sound = folding[page.folded_size] == '\n'
                           && page_checksum(folding, page.folded_size, page, sentences) == page.checksum
                           && compact_sentences_fit(sentences, page.sentence_form, page.sentence_count, page.text_units);
        if (sound)
            checked.fetch_or(SEARCHABLE, std::memory_order_relaxed);
        return sound;
    }
    // What a record cut from the page reads besides: its text and type.
    bool page_text_intact(const CompactPage& page) const
    {
        std::atomic<quint8>& checked = _checked[index_of(page)];
        if (checked.load(std::memory_order_relaxed) & TEXT)
            return true;
        folded_page_text_checks.fetch_add(1, std::memory_order_relaxed);
        bool sound = false;
        const bool read = read_safely([&] {
            sound = page_text_checksum(plain() + page.plain_start, page.plain_size + page.type_size) == page.text_checksum;
        });
        sound = read && sound;
        if (sound)
            checked.fetch_or(TEXT, std::memory_order_relaxed);
        return sound;
    }
    bool page_intact(const CompactPage& page) const { return page_searchable(page) && page_text_intact(page); }

private:
    CompactText(const char* data, size_t size, bool mapped, QByteArray owned, QByteArray tables)
        : _data(data), _size(size), _mapped(mapped), _owned(std::move(owned)), _owned_tables(std::move(tables)),
          _tables(_owned_tables.isEmpty() ? data : _owned_tables.constData()),
          _tables_size(_owned_tables.isEmpty() ? size : size_t(_owned_tables.size()))
    {
    }

    size_t index_of(const CompactPage& page) const { return size_t(&page - pages()); }

    // The copy's bytes: held, or its file's mapping (made at the first call; null when the file is
    // no longer the one the copy was opened from).
    const char* mapping() const
    {
        if (!_mapped)
            return _data;
        std::call_once(_mapping, [this] { _data = map_copy_file(_file, _file_stamp, _size); });
        return _data;
    }

    bool consistent() const
    {
        if (_size < sizeof(CompactHeader) || _tables_size < sizeof(CompactHeader))
            return false;
        const CompactHeader& h = header();
        constexpr quint64 LIMIT = quint64(1) << 40;
        constexpr quint64 LOCALE_LIMIT = 1024;
        if (h.magic != COMPACT_MAGIC || h.total_bytes != _size || h.link_count > LIMIT || h.page_count > LIMIT
            || h.sentence_bytes > LIMIT || h.locale_bytes > LOCALE_LIMIT || h.format_version != COMPACT_FORMAT_VERSION
            || h.text_version != folded_text_version())
            return false;
        const quint64 tables = sizeof(CompactHeader) + h.link_count * sizeof(qint64) + h.page_count * sizeof(CompactPage);
        if (tables > _tables_size || h.folded_offset != tables || h.folded_bytes > _size || h.plain_offset != h.folded_offset + h.folded_bytes
            || h.plain_bytes > _size || h.sentence_offset != compact_align8(h.plain_offset + h.plain_bytes)
            || h.locale_offset != h.sentence_offset + h.sentence_bytes
            || h.locale_offset > _size || h.locale_bytes != _size - h.locale_offset)
            return false;
        if (!std::is_sorted(links(), links() + h.link_count)
            || tables_checksum(_tables, h.link_count, h.page_count) != h.tables_checksum)
            return false;
        quint64 next = 0;
        quint64 next_sentence = 0;
        for (quint64 k = 0; k < h.page_count; ++k) {
            const CompactPage& page = pages()[k];
            if (page.folded_start != next || page.folded_size >= h.folded_bytes - next
                || page.plain_start > h.plain_bytes
                || page.plain_size > h.plain_bytes - page.plain_start
                || page.type_size > h.plain_bytes - page.plain_start - page.plain_size)
                return false;
            // Each page's sentences follow the last page's; an unusable page has none.
            const quint64 width = compact_sentence_bytes(page.sentence_form);
            if (width == 0 || page.sentences_at != next_sentence
                || page.sentence_count > (h.sentence_bytes - next_sentence) / width || page.sentences_usable > 1
                || (page.sentences_usable == 0 && page.sentence_count != 0))
                return false;
            next = page.folded_start + page.folded_size + 1;
            next_sentence += page.sentence_count * width;
        }
        return next == h.folded_bytes && next_sentence == h.sentence_bytes;
    }

    mutable const char* _data;  // of a file's copy: set once, by mapping()
    mutable std::once_flag _mapping;
    mutable std::atomic<int> _descriptor{-1};
    size_t _size;
    bool _mapped;
    QByteArray _owned;
    QByteArray _owned_tables;
    const char* _tables;
    size_t _tables_size;
    mutable std::atomic<bool> _faulted{false};  // a read of the mapping found its file cut short
    size_t _page_count = 0;
    CompactToken _chunk_token;
    QString _file;
    CompactToken _file_stamp;
    mutable std::once_flag _locale_read;
    mutable QString _locale;
    static constexpr quint8 SEARCHABLE = 1;  // the page's folding and sentences held their check sum
    static constexpr quint8 TEXT = 2;        // its text and type held theirs
    std::unique_ptr<std::atomic<quint8>[]> _checked;
    std::unique_ptr<std::atomic<const PageSentences*>[]> _sentences;
};

// The sentences of a page text as offsets into it, found for `locale`.
CompactText::PageSentences find_page_sentences(const QString& text, const QString& locale);

// A sentence as stored in any form, or as a search found it.
inline CompactText::PackedSentence unpack_sentence(const CompactText::PackedSentence& sentence)
{
    return sentence;
}
inline CompactText::PackedSentence unpack_sentence(const CompactSentence& sentence)
{
    return {sentence.at, sentence.size, sentence.start, sentence.end, sentence.complete_start != 0,
            sentence.complete_end != 0};
}
inline CompactText::PackedSentence unpack_sentence(const CompactSentenceNarrow& sentence)
{
    return {sentence.at, sentence.size, quint32(sentence.start & ~COMPACT_SENTENCE_FLAG),
            quint32(sentence.end & ~COMPACT_SENTENCE_FLAG), (sentence.start & COMPACT_SENTENCE_FLAG) != 0,
            (sentence.end & COMPACT_SENTENCE_FLAG) != 0};
}
inline CompactText::PackedSentence unpack_sentence(const CompactSentenceShort& sentence)
{
    const quint32 start = sentence.start & ~COMPACT_SENTENCE_FLAG;
    const quint32 end = sentence.end & ~COMPACT_SENTENCE_FLAG;
    return {start, end - start, start, end, (sentence.start & COMPACT_SENTENCE_FLAG) != 0,
            (sentence.end & COMPACT_SENTENCE_FLAG) != 0};
}

// A page text's sentences in the narrowest form that holds them all, and that form.
QByteArray pack_sentences(const std::vector<CompactText::PackedSentence>& sentences, quint8& form);

} // namespace velmoran::exact_search
