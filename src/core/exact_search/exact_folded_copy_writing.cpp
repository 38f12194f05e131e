// Writing folded copies: their bytes from a search view, and the durable replace of their file.

#include "core/exact_search/exact_folded_copy_writing.h"

#include "app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace velmoran::exact_search {

// Lays a search view out as one contiguous block of bytes and puts such blocks on disk. Two passes
// run over the texts: the first converts and measures them, so that every offset is known before
// the buffer is allocated, and the second copies them in while filling their page records. The
// order is header, sorted links, page records, folded texts, plain texts, packed sentences,
// locale. Writing goes through a temporary file renamed onto the final path, so a failed write
// leaves the previous file in place.
QByteArray compact_bytes(const IndexSearchView& view, const CompactToken& token, quint64 chunk_checksum,
                         const QString& locale)
{
    std::vector<qint64> links(view.links.begin(), view.links.end());
    std::sort(links.begin(), links.end());
    std::vector<QByteArray> folded;
    std::vector<QByteArray> plain;
    std::vector<QByteArray> sentences(view.texts.size());
    std::vector<quint8> forms(view.texts.size(), COMPACT_SENTENCE_WIDE);
    std::vector<quint32> counts(view.texts.size(), 0);
    std::vector<bool> usable(view.texts.size(), false);
    folded.reserve(view.texts.size());
    plain.reserve(view.texts.size());
    quint64 folded_bytes = 0;
    quint64 plain_bytes = 0;
    quint64 sentence_bytes = 0;
    for (size_t k = 0; k < view.texts.size(); ++k) {
        const IndexedText& text = view.texts[k];
        folded.push_back(text.folded.toUtf8());
        // The type follows the text with no separator, so only the sizes in the page record tell
        // where one ends.
        plain.push_back(text.text.toUtf8() + text.type.toUtf8());
        // The extra byte is for the line feed written after each folded text: sizes 2 and 3 give
        // starts 0 and 3 and a section of 7 bytes.
        folded_bytes += quint64(folded.back().size()) + 1;
        plain_bytes += quint64(plain.back().size());
        const CompactText::PageSentences found = find_page_sentences(text.text, locale);
        sentences[k] = pack_sentences(found.sentences, forms[k]);
        counts[k] = quint32(found.sentences.size());
        // Sentences out of order are found again by each search rather than stored as they are.
        usable[k] = found.usable && text.text.size() <= qsizetype(std::numeric_limits<quint32>::max())
                    && found.sentences.size() <= std::numeric_limits<quint32>::max()
                    && compact_sentences_fit(sentences[k].constData(), forms[k], counts[k], quint32(text.text.size()));
        // An unusable text adds nothing to the sentence section, and its count goes back to 0 so
        // that the record agrees with the bytes stored.
        if (!usable[k]) {
            sentences[k].clear();
            counts[k] = 0;
        }
        sentence_bytes += quint64(sentences[k].size());
    }
    const QByteArray locale_bytes = locale.toUtf8();
    CompactHeader header{};
    header.magic = COMPACT_MAGIC;
    header.token = token;
    header.chunk_checksum = chunk_checksum;
    header.link_count = links.size();
    header.page_count = view.texts.size();
    header.folded_offset = sizeof(CompactHeader) + links.size() * sizeof(qint64) + view.texts.size() * sizeof(CompactPage);
    header.folded_bytes = folded_bytes;
    header.plain_offset = header.folded_offset + folded_bytes;
    header.plain_bytes = plain_bytes;
    // Bytes skipped by the alignment stay zero, because the buffer is created zero-filled and no
    // section covers them.
    header.sentence_offset = compact_align8(header.plain_offset + plain_bytes);
    header.sentence_bytes = sentence_bytes;
    header.locale_offset = header.sentence_offset + sentence_bytes;
    header.locale_bytes = quint64(locale_bytes.size());
    header.total_bytes = header.locale_offset + header.locale_bytes;
    header.format_version = COMPACT_FORMAT_VERSION;
    header.text_version = folded_text_version();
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
        // A missing page number is stored as 0, and has_page tells it from a real page 0.
        page.page = text.page.value_or(0);
        page.has_page = text.page ? 1 : 0;
        page.unit_for_unit = text.unit_for_unit ? 1 : 0;
        page.folded_start = folded_at;
        page.folded_size = quint64(folded[k].size());
        page.plain_start = plain_at;
        page.type_size = quint32(text.type.toUtf8().size());
        // plain[k] holds text and type together: 14 bytes with a 4-byte type give a plain_size of
        // 10, while plain_at still advances by 14.
        page.plain_size = quint64(plain[k].size()) - page.type_size;
        page.sentences_usable = usable[k] ? 1 : 0;
        page.sentence_form = forms[k];
        page.sentences_at = sentence_at;
        page.sentence_count = counts[k];
        // Counted in UTF-16 units of the original text, not in UTF-8 bytes as the sizes above are.
        page.text_units = usable[k] ? quint32(text.text.size()) : 0;
        // The record is passed in too, so the fields above must be final by now; text_checksum is
        // still 0 at this point.
        page.checksum = page_checksum(folded[k].constData(), size_t(folded[k].size()), page, sentences[k].constData());
        page.text_checksum = page_text_checksum(plain[k].constData(), size_t(plain[k].size()));
        std::memcpy(out + header.folded_offset + folded_at, folded[k].constData(), size_t(folded[k].size()));
        out[header.folded_offset + folded_at + page.folded_size] = '\n';
        std::memcpy(out + header.plain_offset + plain_at, plain[k].constData(), size_t(plain[k].size()));
        if (!sentences[k].isEmpty())
            std::memcpy(out + header.sentence_offset + sentence_at, sentences[k].constData(), size_t(sentences[k].size()));
        folded_at += page.folded_size + 1;
        plain_at += quint64(plain[k].size());
        sentence_at += quint64(sentences[k].size());
        std::memcpy(&pages[k], &page, sizeof(page));
    }
    std::memcpy(out + header.locale_offset, locale_bytes.constData(), size_t(locale_bytes.size()));
    // The header goes in first with its checksum field 0, since tables_checksum is given the
    // buffer from its start. The second copy then stores the result, so links and page records
    // must be complete before this.
    std::memcpy(out, &header, sizeof(header));
    header.tables_checksum = tables_checksum(out, header.link_count, header.page_count);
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

bool write_compact_file(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QFileInfo info(path);
    // The temporary file shares the target's folder because rename cannot cross file systems;
    // process id and UUID keep simultaneous writers apart.
    const QString temporary = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.'
                              + QString::number(QCoreApplication::applicationPid()) + u'.'
                              + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp");
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    // The data is synced before the rename, so the final name is not given to contents that have
    // yet to reach the disk.
    const bool synced = write_file_bytes(fd, bytes) && ::fdatasync(fd) == 0;
    // Runs even after a failed write or sync, so the descriptor is not leaked.
    const bool closed = ::close(fd) == 0;
    // The rename is tried only when both earlier steps succeeded.
    if (!synced || !closed || ::rename(name.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(name.constData());
        return false;
    }
    return true;
}

} // namespace velmoran::exact_search
