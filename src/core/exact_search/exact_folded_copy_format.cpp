// The folded copy's layout: its file stamp, page check sums, sentence checks and sentence finding.

#include "core/exact_search/exact_folded_copy_format.h"

#include "util/xxhash64.h"

#include <cstring>

#include <limits>

namespace velmoran::exact_search {

std::optional<CompactToken> examine_compact(const QString& path)
{
    const std::optional<struct stat> info = stat_of(path);
    if (!info)
        return std::nullopt;
    return CompactToken{mtime_ns_of(*info), qint64(info->st_size), qint64(info->st_ino)};
}

std::atomic<qint64> folded_page_text_checks{0};

quint64 page_checksum(const char* folded, size_t folded_size, const CompactPage& page, const CompactSentence* sentences)
{
    // A fixed algorithm with a fixed seed: the sums are written by one process and checked by the
    // next ones (a seeded qHash differs from process to process).
    const std::array<quint32, 3> shape{page.sentences_usable, page.sentence_count, page.text_units};
    quint64 sum = hashing::xxhash64(folded, folded_size, 0x5eed);
    sum = hashing::xxhash64(shape.data(), sizeof(shape), sum);
    if (page.sentence_count > 0)
        sum = hashing::xxhash64(sentences, size_t(page.sentence_count) * sizeof(CompactSentence), sum);
    return sum;
}

quint64 page_text_checksum(const char* plain, size_t plain_size)
{
    return hashing::xxhash64(plain, plain_size, 0x7e47);
}

quint64 tables_checksum(const char* bytes, quint64 link_count, quint64 page_count)
{
    CompactHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    header.tables_checksum = 0;
    const quint64 sum = hashing::xxhash64(&header, sizeof(header), 0x7ab1e5);
    return hashing::xxhash64(bytes + sizeof(CompactHeader), link_count * sizeof(qint64) + page_count * sizeof(CompactPage),
                             sum);
}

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

} // namespace velmoran::exact_search
