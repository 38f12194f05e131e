// The folded copy's layout: its file stamp, page check sums, sentence checks and sentence finding.

#include "core/exact_search/exact_folded_copy_format.h"

#include "util/xxhash64.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::exact_search {

// One stat gives the modification time, size and inode together, so equal tokens mean the path
// still leads to the same file in the same state. chunk_file_checksum compares tokens taken before
// and after its read to notice a change in between.
std::optional<CompactToken> examine_compact(const QString& path)
{
    const std::optional<struct stat> info = stat_of(path);
    if (!info)
        return std::nullopt;
    return CompactToken{mtime_ns_of(*info), qint64(info->st_size), qint64(info->st_ino)};
}

std::atomic<qint64> folded_page_text_checks{0};

// Reads at an explicit offset and leaves the descriptor's own position alone. Short reads are
// continued. A file that ends before `size` bytes counts as a failure, and `out` may then be
// partly filled.
bool read_file_bytes(int fd, char* out, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t read = ::pread(fd, out, size, offset);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        out += read;
        size -= size_t(read);
        offset += read;
    }
    return true;
}

// Writes from the descriptor's current position and carries on after partial writes. On false,
// part of the bytes may already be in the file, so the caller must not take it for a whole copy.
// Empty `bytes` succeed without a write.
bool write_file_bytes(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t step = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            break;
        written += step;
    }
    return written == bytes.size();
}

namespace {

// Read buffers lent from one search to the next, so their grown memory is reused. A buffer belongs
// to its borrower between take() and give(), so the lock guards just the list.
class ReadBufferPool {
public:
    std::unique_ptr<ReadBuffers> take()
    {
        {
            std::lock_guard lock(_mutex);
            if (!_free.empty()) {
                // The buffers given back last go out first.
                std::unique_ptr<ReadBuffers> buffers = std::move(_free.back());
                _free.pop_back();
                return buffers;
            }
        }
        return std::make_unique<ReadBuffers>();
    }
    void give(std::unique_ptr<ReadBuffers> buffers)
    {
        // A very long page text grows a buffer far past what the others need: it is not kept.
        constexpr size_t KEPT_BYTES = size_t(4) << 20;
        // Capacity is tested, not size: clearing a buffer keeps its memory, so a small size could
        // hide a large allocation.
        if (buffers->foldings.capacity() > KEPT_BYTES || buffers->sentences.capacity() > KEPT_BYTES
            || buffers->start.capacity() > KEPT_BYTES)
            return;
        std::lock_guard lock(_mutex);
        if (_free.size() < KEPT_BUFFERS)
            _free.push_back(std::move(buffers));
    }

private:
    static constexpr size_t KEPT_BUFFERS = 16;
    std::mutex _mutex;
    std::vector<std::unique_ptr<ReadBuffers>> _free;
};

ReadBufferPool& read_buffer_pool()
{
    static ReadBufferPool pool;
    return pool;
}

} // namespace

PooledReadBuffers::PooledReadBuffers() : _buffers(read_buffer_pool().take()) {}

PooledReadBuffers::~PooledReadBuffers()
{
    read_buffer_pool().give(std::move(_buffers));
}

// Maps the copy read-only if it is a regular file of exactly `size` bytes that still bears
// `stamp`. The tests use fstat on the open descriptor, so a file moved onto the path meanwhile
// cannot be mapped under the wrong stamp. O_NOFOLLOW refuses a symbolic link as the last path
// component. The caller owns the mapping and has to unmap it.
const char* map_copy_file(const QString& path, const CompactToken& stamp, size_t size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    void* data = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && quint64(info.st_size) == size
        && CompactToken{mtime_ns_of(info), qint64(info.st_size), qint64(info.st_ino)} == stamp) {
        mapped_reads::install();
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    // The mapping stays valid after its descriptor is closed. MAP_FAILED is not a null pointer, so
    // it is turned into one here.
    return data == MAP_FAILED ? nullptr : static_cast<const char*>(data);
}

// Each sum seeds the next: folded text, then the page's shape, then its packed sentences. A change
// in any of them, or in their order, changes the result. `sentences` is not read when the count is
// 0.
quint64 page_checksum(const char* folded, size_t folded_size, const CompactPage& page, const char* sentences)
{
    // A fixed algorithm with a fixed seed: the sums are written by one process and checked by the
    // next ones (a seeded qHash differs from process to process).
    const std::array<quint32, 4> shape{page.sentences_usable, page.sentence_form, page.sentence_count, page.text_units};
    quint64 sum = hashing::xxhash64(folded, folded_size, 0x5eed);
    sum = hashing::xxhash64(shape.data(), sizeof(shape), sum);
    if (page.sentence_count > 0)
        sum = hashing::xxhash64(sentences, size_t(page.sentence_count * compact_sentence_bytes(page.sentence_form)), sum);
    return sum;
}

// The seed differs from page_checksum's, so equal bytes give unrelated sums in the two roles.
quint64 page_text_checksum(const char* plain, size_t plain_size)
{
    return hashing::xxhash64(plain, plain_size, 0x7e47);
}

// `bytes` must hold the header and both tables, so the counts need to pass compact_tables_bytes
// first.
quint64 tables_checksum(const char* bytes, quint64 link_count, quint64 page_count)
{
    CompactHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    // The sum cannot cover itself: its field is zeroed in a local copy, so writer and reader get
    // the same result whatever the field holds.
    header.tables_checksum = 0;
    const quint64 sum = hashing::xxhash64(&header, sizeof(header), 0x7ab1e5);
    return hashing::xxhash64(bytes + sizeof(CompactHeader), link_count * sizeof(qint64) + page_count * sizeof(CompactPage),
                             sum);
}

// Bytes taken by the header, links and pages, or nothing if they would not fit the file. The
// counts come from the file, so they are bounded before multiplying: 2^61 links of 8 bytes would
// wrap to 0 in 64 bits and seem to fit.
std::optional<quint64> compact_tables_bytes(const CompactHeader& header, quint64 file_size)
{
    constexpr quint64 LIMIT = quint64(1) << 40;
    if (header.link_count > LIMIT || header.page_count > LIMIT)
        return std::nullopt;
    const quint64 tables = sizeof(CompactHeader) + header.link_count * sizeof(qint64) + header.page_count * sizeof(CompactPage);
    return tables <= file_size ? std::optional<quint64>(tables) : std::nullopt;
}

// Each block's sum seeds the next, so the block size is part of the result and chunk_file_checksum
// must cut at the same places. Two full blocks and 5 more bytes take three steps; no bytes give
// the bare seed.
quint64 chunk_bytes_checksum(const char* bytes, size_t size)
{
    quint64 sum = CHUNK_CHECKSUM_SEED;
    for (size_t at = 0; at < size; at += CHUNK_CHECKSUM_BLOCK)
        sum = hashing::xxhash64(bytes + at, std::min(CHUNK_CHECKSUM_BLOCK, size - at), sum);
    return sum;
}

std::atomic<qint64> chunk_file_checksums{0};

QString compact_confirmation_path(const QString& copy_path)
{
    return copy_path + QStringLiteral(".confirmed");
}

std::optional<quint64> chunk_file_checksum(const QString& path, const CompactToken& token)
{
    if (examine_compact(path) != token)
        return std::nullopt;
    chunk_file_checksums.fetch_add(1, std::memory_order_relaxed);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    // Block by block, so that a chunk file of any size is summed in little memory.
    QByteArray block(qsizetype(CHUNK_CHECKSUM_BLOCK), Qt::Uninitialized);
    quint64 sum = CHUNK_CHECKSUM_SEED;
    qint64 total = 0;
    for (;;) {
        const qint64 read = file.read(block.data(), qint64(CHUNK_CHECKSUM_BLOCK));
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;
        sum = hashing::xxhash64(block.constData(), size_t(read), sum);
        total += read;
    }
    // A file that grew, shrank or was replaced during the read gives no sum, since the sum would
    // not belong to `token`.
    if (total != token.size || examine_compact(path) != token)
        return std::nullopt;
    return sum;
}

namespace {

// Starts may repeat but not go back. The end of the text range is added in 64 bits, so a huge `at`
// cannot wrap round to a small value: with 100 units, at 90 and size 10 fit, size 11 does not.
template <typename Stored>
bool sentences_fit(const char* bytes, quint32 count, quint32 units)
{
    quint32 previous_start = 0;
    for (quint32 k = 0; k < count; ++k) {
        Stored stored;
        std::memcpy(&stored, bytes + size_t(k) * sizeof(Stored), sizeof(Stored));
        // The wide form alone has separate flag bytes to test; the other two carry the flags
        // inside start and end.
        if constexpr (std::is_same_v<Stored, CompactSentence>) {
            if (stored.complete_start > 1 || stored.complete_end > 1 || stored.unused != 0)
                return false;
        }
        const CompactText::PackedSentence sentence = unpack_sentence(stored);
        if (sentence.start > sentence.end || quint64(sentence.at) + sentence.size > units
            || sentence.start < previous_start)
            return false;
        previous_start = sentence.start;
    }
    return true;
}

} // namespace

// The caller must have made sure that `count` records of this form are readable at `sentences`.
bool compact_sentences_fit(const char* sentences, quint8 form, quint32 count, quint32 units)
{
    switch (form) {
    case COMPACT_SENTENCE_WIDE:
        return sentences_fit<CompactSentence>(sentences, count, units);
    case COMPACT_SENTENCE_NARROW:
        return sentences_fit<CompactSentenceNarrow>(sentences, count, units);
    case COMPACT_SENTENCE_SHORT:
        return sentences_fit<CompactSentenceShort>(sentences, count, units);
    default:
        return false;
    }
}

// Picks the smallest form that holds every sentence, as a page has one form for all. At 120, size
// 30, start 120, end 150 fits the short form, which leaves out at and size; at 121 instead needs
// the narrow one, and at 70000 makes the whole page wide. An empty list comes out short, with no
// bytes.
QByteArray pack_sentences(const std::vector<CompactText::PackedSentence>& sentences, quint8& form)
{
    const auto flagged = [](quint32 value, bool flag) { return quint16(value | (flag ? COMPACT_SENTENCE_FLAG : 0)); };
    bool narrow = true;
    bool short_form = true;
    for (const CompactText::PackedSentence& sentence : sentences) {
        // Start and end must stay below the flag bit, which is stored in the same 16 bits.
        narrow = narrow && sentence.at <= 0xffff && sentence.size <= 0xffff && sentence.start < COMPACT_SENTENCE_FLAG
                 && sentence.end < COMPACT_SENTENCE_FLAG;
        // The order test comes before the subtraction, which would wrap for an end before its
        // start.
        short_form = short_form && sentence.at == sentence.start && sentence.start <= sentence.end
                     && sentence.size == sentence.end - sentence.start;
    }
    form = !narrow ? COMPACT_SENTENCE_WIDE : short_form ? COMPACT_SENTENCE_SHORT : COMPACT_SENTENCE_NARROW;
    QByteArray bytes(qsizetype(sentences.size() * compact_sentence_bytes(form)), '\0');
    char* out = bytes.data();
    for (const CompactText::PackedSentence& sentence : sentences) {
        if (form == COMPACT_SENTENCE_SHORT) {
            const CompactSentenceShort stored{flagged(sentence.start, sentence.complete_start),
                                              flagged(sentence.end, sentence.complete_end)};
            std::memcpy(out, &stored, sizeof(stored));
            out += sizeof(stored);
        } else if (form == COMPACT_SENTENCE_NARROW) {
            const CompactSentenceNarrow stored{quint16(sentence.at), quint16(sentence.size),
                                               flagged(sentence.start, sentence.complete_start),
                                               flagged(sentence.end, sentence.complete_end)};
            std::memcpy(out, &stored, sizeof(stored));
            out += sizeof(stored);
        } else {
            const CompactSentence stored{sentence.at, sentence.size, sentence.start, sentence.end,
                                         quint8(sentence.complete_start), quint8(sentence.complete_end), 0};
            std::memcpy(out, &stored, sizeof(stored));
            out += sizeof(stored);
        }
    }
    return bytes;
}

// The locale is recorded as it was asked for, even when empty and "other" is used for the finding.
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
        // With a surrogate pair earlier in the text, a start of 10 code points is unit 11, which
        // the search forward from 10 reaches. Only when that finds nothing is the whole text
        // searched.
        if (at < 0)
            at = QStringView(text).indexOf(span.text);
        // One sentence that cannot be placed gives up the page's whole list, so no partial list is
        // taken for a complete one.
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

} // namespace velmoran::exact_search
