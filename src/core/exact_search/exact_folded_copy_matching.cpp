// Hits in a source's folded copy, ordered from its sentences, and their records made on demand.

#include "core/exact_search/exact_folded_copy_matching.h"

#include "util/text.h"

#include <QFile>

#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::exact_search {

std::atomic<qint64> search_engine_sentence_findings{0};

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

namespace {

// A page text of a folded copy as a string, with its search folding.
struct CopyPageText {
    QString text;
    QString folded;
    bool unit_for_unit = false;
};

// Nothing when the copy could not be read.
std::optional<CopyPageText> copy_page_text(const CompactText& copy, const CompactPage& page)
{
    const std::optional<QByteArray> text = copy.bytes(copy.header().plain_offset + page.plain_start, size_t(page.plain_size));
    const std::optional<QByteArray> folded =
        copy.bytes(copy.header().folded_offset + page.folded_start, size_t(page.folded_size));
    if (!text || !folded)
        return std::nullopt;
    return CopyPageText{QString::fromUtf8(*text), QString::fromUtf8(*folded), page.unit_for_unit != 0};
}

std::optional<QString> copy_page_type(const CompactText& copy, const CompactPage& page)
{
    const std::optional<QByteArray> type =
        copy.bytes(copy.header().plain_offset + page.plain_start + page.plain_size, size_t(page.type_size));
    return type ? std::optional<QString>(QString::fromUtf8(*type)) : std::nullopt;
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
            const CompactText::PackedSentence sentence = unpack_sentence(sentences[k]);
            if (qsizetype(sentence.at) + qsizetype(sentence.size) > text.size())
                return std::nullopt;
            spans.push_back({QString::fromRawData(text.constData() + sentence.at, qsizetype(sentence.size)),
                             qsizetype(sentence.start), qsizetype(sentence.end), sentence.complete_start != 0,
                             sentence.complete_end != 0});
        }
        return spans;
    };
    // Read from a copy of the copy's own, without keeping anything: a frequent word hits every page.
    if (copy.stored_locale() == locale) {
        if (page.sentences_usable && qsizetype(page.text_units) == text.size()) {
            const std::optional<QByteArray> stored_bytes =
                copy.bytes(copy.stored_sentences_offset(page), size_t(copy.stored_sentences_bytes(page)));
            if (stored_bytes)
                if (auto spans = copy.visit_stored_sentences(
                        page, [&](auto stored) { return spans_of(stored.data(), stored.size()); },
                        stored_bytes->constData()))
                    return spans;
        }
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

} // namespace

bool copy_page_excerpts(const CompactText& copy, const CompactPage& page, const QString& needle, const QString& locale,
                        std::vector<ExactSearchExcerpt>& excerpts)
{
    const std::optional<CopyPageText> page_text = copy_page_text(copy, page);
    if (!page_text)
        return false;
    const FoldedText prepared{page_text->text, page_text->folded, page_text->unit_for_unit};
    const std::optional<std::vector<SentenceSpan>> spans = copy_page_sentences(copy, page, page_text->text, locale);
    excerpts_of_normalized(page_text->text, needle, locale, excerpts, &prepared, spans ? &*spans : nullptr);
    return true;
}

namespace {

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
    std::vector<cut_words::UnitMatch> plain;   // in bytes of the folding
    std::vector<cut_words::UnitMatch> cut;     // across kept line-end hyphens
    std::vector<cut_words::UnitMatch> merged;
    PageExcerptKeys seen;
};

// What orders the excerpts of a page text, read from its kept sentence offsets and the matches in
// its folding from `first_match` (the page's first) on, those across kept line-end hyphens from
// `first_cut` on (null without any), without cutting them: for each excerpt
// excerpts_of_normalized would keep, in order, the start of its first match in the excerpt (0
// without one). Pages folding unit for unit only, whose excerpts are each a piece of the page
// text; false where the offsets cannot tell (a match outside every sentence, sentences out of
// order, a sentence not where its span ends, sentences not one blank apart), and the page is cut
// instead.
// `folding` is the page's folding as the search read it; `Sentence` a sentence as the copy stores
// it (read with the folding) or as a search found and kept it.
template <typename Sentence>
bool copy_page_order_keys(const char* const folding, const CompactPage& page, std::span<const Sentence> spans,
                          const NeedleSearch& search, size_t needle_bytes, qsizetype needle_units,
                          const char* first_match, const char* first_cut, PageOrderScratch& scratch,
                          std::vector<qsizetype>& first_starts)
{
    first_starts.clear();
    const char* const folding_end = folding + page.folded_size;
    CopyFoldingUnits units(folding, size_t(page.folded_size));
    std::vector<MatchRange>& matches = scratch.matches;
    matches.clear();
    scratch.plain.clear();
    for (const char* from = first_match; from < folding_end;) {
        const char* at = search.find(from, folding_end);
        if (at == folding_end)
            break;
        scratch.plain.push_back({size_t(at - folding), size_t(at - folding) + needle_bytes, false});
        from = at + needle_bytes;
    }
    const std::vector<cut_words::UnitMatch>* found = &scratch.plain;
    if (first_cut) {
        scratch.cut.clear();
        const char* start = nullptr;
        const char* end = nullptr;
        for (const char* from = first_cut; search.cut().next(from, folding_end, start, end); from = end)
            scratch.cut.push_back({size_t(start - folding), size_t(end - folding), true});
        cut_words::merge_cut_matches(scratch.plain, scratch.cut, scratch.merged);
        found = &scratch.merged;
    }
    // In order, and apart: the cursor over the folding only moves forward.
    for (const cut_words::UnitMatch& match : *found) {
        const qsizetype start = units.unit_of(match.start);
        matches.emplace_back(start, match.cut ? units.unit_of(match.end) : start + needle_units);
    }
    if (matches.empty())
        return true;
    if (spans.empty()) {
        first_starts.push_back(matches.front().first);
        return true;
    }
    // Excerpts start where their matches lead, in order: a second cursor reads them forward.
    units = CopyFoldingUnits(folding, size_t(page.folded_size));
    const auto ordered = [](const Sentence& a, const Sentence& b) {
        const CompactText::PackedSentence first = unpack_sentence(a);
        const CompactText::PackedSentence second = unpack_sentence(b);
        return first.start < second.start || first.end < second.end;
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
        while (cursor < spans.size() && qsizetype(unpack_sentence(spans[cursor]).end) <= match_start)
            ++cursor;
        for (size_t k = cursor; k < spans.size() && qsizetype(unpack_sentence(spans[k]).start) < match_end; ++k) {
            if (qsizetype(unpack_sentence(spans[k]).end) > match_start) {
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
        const CompactText::PackedSentence head = unpack_sentence(spans[size_t(first)]);
        const CompactText::PackedSentence tail = unpack_sentence(spans[size_t(last)]);
        if (head.size == 0 || head.end < head.size || head.end - head.size != head.at)
            return false;
        for (qsizetype k = first; k < last; ++k) {
            const CompactText::PackedSentence one = unpack_sentence(spans[size_t(k)]);
            const CompactText::PackedSentence following = unpack_sentence(spans[size_t(k + 1)]);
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
            const char* found = search.find_any(key.data(), key.data() + key.size());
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

// Where a search reads a copy's bytes: the file of a copy that has one, through one descriptor
// opened for the search of it, or the memory of a copy held there. A search reads a copy's
// foldings in pieces of whole page texts into a buffer of its own, then the sentences of the pages
// it hits: unlike touching a fresh mapping page by page, that costs no fault and no change of the
// address space, which the threads of a first search after a start, each opening copy after copy,
// all wait on.
class CopyReader {
public:
    explicit CopyReader(const CompactText& copy) : _copy(copy) {}
    ~CopyReader()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    CopyReader(const CopyReader&) = delete;
    CopyReader& operator=(const CopyReader&) = delete;

    // False when the copy's file is no longer the one it was opened from.
    bool open()
    {
        if (_copy.held_bytes())
            return true;
        _fd = _copy.take_descriptor();
        if (_fd < 0)
            _fd = ::open(QFile::encodeName(_copy.file()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        return _fd >= 0 && unchanged();
    }
    // Whether the file is still as the copy was opened from: asked again once the search of the
    // copy is done, so that nothing read while another program wrote the file in place is used
    // (a write sets the file's modification time).
    bool unchanged() const
    {
        if (_copy.held_bytes())
            return true;
        struct stat info {};
        return ::fstat(_fd, &info) == 0 && quint64(info.st_size) == _copy.size()
               && CompactToken{mtime_ns_of(info), qint64(info.st_size), qint64(info.st_ino)} == _copy.file_stamp();
    }
    // The copy's bytes [offset, offset + size), read into `buffer` from a file; null when they
    // could not be read (the file was cut short).
    const char* read(quint64 offset, size_t size, ReadBuffer& buffer) const
    {
        if (const char* held = _copy.held_bytes())
            return held + offset;
        char* const out = buffer.reserve(size);
        return read_file_bytes(_fd, out, size, off_t(offset)) ? out : nullptr;
    }
    std::optional<QByteArray> bytes(quint64 offset, size_t size) const
    {
        if (_copy.held_bytes())
            return QByteArray(_copy.held_bytes() + offset, qsizetype(size));
        QByteArray out(qsizetype(size), Qt::Uninitialized);
        if (!read_file_bytes(_fd, out.data(), size, off_t(offset)))
            return std::nullopt;
        return out;
    }

private:
    const CompactText& _copy;
    int _fd = -1;
};

// The foldings a search reads at once, in whole page texts (a longer one alone): enough that
// the calls into the system are few, few enough that what was read is still in the processor's
// cache when it is searched.
constexpr quint64 READ_WINDOW_BYTES = 64 * 1024;

} // namespace

std::optional<ExactSearchResult> copy_record(const CompactText& copy, const CompactPage& page, ExactSearchExcerpt excerpt,
                                             qint64 source_id, const QString& title)
{
    std::optional<QString> type = copy_page_type(copy, page);
    if (!type)
        return std::nullopt;
    ExactSearchResult result;
    result.source_id = source_id;
    result.source_title = title;
    result.chunk_text = std::move(excerpt.text);
    result.match_ranges = std::move(excerpt.match_ranges);
    result.natural_start = excerpt.natural_start;
    result.natural_end = excerpt.natural_end;
    result.type = std::move(*type);
    result.display_type = exact_display_type(result.type);
    result.page_number = page.has_page ? std::optional<int>(int(page.page)) : std::nullopt;
    result.score = 1.35;
    result.project_source_id = page.link;
    return result;
}

std::optional<IndexHits> matches_from_compact(const std::shared_ptr<const CompactText>& shared_copy,
                                              const SourceVisit& source, const QString& needle,
                                              const NeedleSearch& search, const CancelCallback& should_cancel)
{
    const CompactText& copy = *shared_copy;
    IndexHits results;
    results.copy = shared_copy;
    const CompactHeader& header = copy.header();
    const CompactPage* const pages = copy.pages();
    const size_t page_count = size_t(header.page_count);
    // Hits of distinct page texts are never duplicates of each other, unless a page without a type
    // meets one of type "pdf_text" at the same place: those are merged as records.
    bool untyped = false;
    std::vector<ExactSearchExcerpt> excerpts;
    const size_t needle_bytes = size_t(needle.toUtf8().size());
    PageOrderScratch scratch;
    std::vector<qsizetype> first_starts;
    CopyReader reader(copy);
    if (!reader.open())
        return std::nullopt;
    // The locale follows the last page's sentences: read with them where they are read.
    const char* locale_read = nullptr;
    const auto read_locale = [&](quint64 offset, size_t size) -> std::optional<QByteArray> {
        if (locale_read)
            return QByteArray(locale_read, qsizetype(size));
        return reader.bytes(offset, size);
    };
    PooledReadBuffers buffers;
    // Room for `more` hits on `page`: the hits so far spread over the rest of the copy (at most
    // eight times as many), so that a frequent word's hits grow in one or two steps rather than
    // doubling time and again through memory that is new to the process at a first search.
    const auto make_room = [&](const CompactPage& page, size_t more) {
        const size_t need = results.lazy.size() + more;
        if (need <= results.lazy.capacity())
            return;
        const double done = double(page.folded_start + page.folded_size + 1) / double(header.folded_bytes);
        const auto spread = size_t(double(need) / done * 1.125);
        results.lazy.reserve(std::clamp(spread, 2 * need, 8 * need));
    };
    // No match runs across the line feed that ends each page text, so the foldings are searched
    // piece by piece, each piece whole page texts [first, last).
    for (size_t first = 0; first < page_count;) {
        const quint64 piece_start = pages[first].folded_start;
        const auto piece_end = [&](size_t last) { return pages[last - 1].folded_start + pages[last - 1].folded_size + 1; };
        size_t last = first + 1;
        while (last < page_count && piece_end(last + 1) - piece_start <= READ_WINDOW_BYTES)
            ++last;
        const char* const begin =
            reader.read(header.folded_offset + piece_start, size_t(piece_end(last) - piece_start), buffers->foldings);
        if (!begin)
            return std::nullopt;
        const char* const end = begin + (piece_end(last) - piece_start);
        // The sentences of the piece's pages, read at its first hit.
        const char* sentences = nullptr;
        const char* from = begin;
        // The first match across a kept line-end hyphen from `from` on, found again only once
        // `from` has passed it: hyphens are read once a search.
        const char* cut_at = search.cut().empty() ? end : nullptr;
        while (from < end) {
            const char* const plain_at = search.find(from, end);
            if (!cut_at || cut_at < from) {
                const char* cut_end = nullptr;
                if (!search.cut().next(from, end, cut_at, cut_end))
                    cut_at = end;
            }
            const char* const at = std::min(plain_at, cut_at);
            if (at == end)
                break;
            check_search_cancel(should_cancel);
            // The page text the match lies in; no needle holds the line feed that ends each one.
            const quint64 offset = piece_start + quint64(at - begin);
            const CompactPage* const page =
                std::upper_bound(pages + first, pages + last, offset,
                                 [](quint64 value, const CompactPage& p) { return value < p.folded_start; })
                - 1;
            const char* const folding = begin + (page->folded_start - piece_start);
            from = folding + page->folded_size + 1;
            // The page's first match across a kept hyphen, when it has one.
            const char* const first_cut = cut_at < from ? cut_at : nullptr;
            if (!source.links.contains(page->link))
                continue;
            const quint64 sentences_start = pages[first].sentences_at;
            if (!sentences) {
                const CompactPage& tail = pages[last - 1];
                const size_t size = size_t(tail.sentences_at - sentences_start + copy.stored_sentences_bytes(tail));
                // One read rather than two, most often the copy's only piece: with the page cache
                // dropped each is a read of the disk.
                const size_t locale = last == page_count ? size_t(header.locale_bytes) : 0;
                static const quint64 none = 0;
                sentences = size + locale == 0
                                ? reinterpret_cast<const char*>(&none)
                                : reader.read(header.sentence_offset + sentences_start, size + locale, buffers->sentences);
                if (!sentences)
                    return std::nullopt;
                if (last == page_count)
                    locale_read = sentences + size;
            }
            const char* const page_sentences = sentences + (page->sentences_at - sentences_start);
            // Only what finding and ordering the page's hits reads: its text is checked when a hit
            // on it is made into a record, which a caller may never ask for.
            if (!copy.page_searchable(*page, folding, page_sentences))
                return std::nullopt;
            // The copy's own sentences only where they were found for the source's language; else
            // those searches found and kept, so that a source whose language changed is not cut the
            // slow way at every search.
            bool ordered = false;
            if (page->unit_for_unit && copy.stored_locale(read_locale) == source.language) {
                if (page->sentences_usable)
                    ordered = copy.visit_stored_sentences(
                        *page,
                        [&](auto stored) {
                            return copy_page_order_keys(folding, *page, stored, search, needle_bytes, needle.size(), at,
                                                        first_cut, scratch, first_starts);
                        },
                        page_sentences);
            } else if (page->unit_for_unit) {
                const CompactText::PageSentences* known = copy.found_sentences(*page);
                if (known && known != CompactText::seen_once() && known->usable && known->locale == source.language)
                    ordered = copy_page_order_keys(folding, *page,
                                                   std::span<const CompactText::PackedSentence>(known->sentences), search,
                                                   needle_bytes, needle.size(), at, first_cut, scratch, first_starts);
            }
            if (ordered) {
                untyped = untyped || (page->type_size == 0 && !first_starts.empty());
                make_room(*page, first_starts.size());
                for (size_t k = 0; k < first_starts.size(); ++k)
                    results.lazy.push_back({quint32(page - pages), quint32(k), first_starts[k]});
                continue;
            }
            excerpts.clear();
            if (!copy.page_text_intact(*page) || !copy_page_excerpts(copy, *page, needle, source.language, excerpts))
                return std::nullopt;
            untyped = untyped || (page->type_size == 0 && !excerpts.empty());
            make_room(*page, excerpts.size());
            for (size_t k = 0; k < excerpts.size(); ++k) {
                const std::vector<MatchRange>& ranges = excerpts[k].match_ranges;
                results.lazy.push_back(
                    {quint32(page - pages), quint32(k), ranges.empty() ? 0 : ranges.front().first});
            }
        }
        first = last;
    }
    // What was read while another program wrote the file is not used: the chunk file answers.
    if (!reader.unchanged())
        return std::nullopt;
    if (untyped) {
        // Rare enough to take the plain way: every hit made into its record.
        const quint32 no_page = std::numeric_limits<quint32>::max();
        quint32 cut_page = no_page;
        for (const LazyHit& hit : results.lazy) {
            const CompactPage& page = pages[hit.page];
            if (hit.page != cut_page) {
                excerpts.clear();
                if (!copy.page_text_intact(page) || !copy_page_excerpts(copy, page, needle, source.language, excerpts))
                    return std::nullopt;
                cut_page = hit.page;
            }
            std::optional<ExactSearchResult> record =
                copy_record(copy, page, excerpts[hit.excerpt], source.source_id, source.title);
            if (!record)
                return std::nullopt;
            results.eager.push_back({std::move(*record), hit.page});
        }
        results.lazy.clear();
        results.copy.reset();
    }
    return results;
}

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

qint64 SearchEngine::_page_sentence_findings()
{
    return search_engine_sentence_findings.load(std::memory_order_relaxed);
}

} // namespace velmoran
