// Opening a folded copy's file, checked before use.

#include "core/exact_search/exact_folded_copy_mapping.h"

#include "util/durable_file.h"
#include "util/json_text.h"

#include <QFile>
#include <QMutex>
#include <QThreadPool>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::exact_search {

namespace {

// What the first read of a copy takes: its header and the tables of a copy of up to some 180
// pages, most copies. What it reads past the tables is read again by the search, from the page
// cache: a larger first read copied as many bytes of foldings again as the search reads.
constexpr quint64 FIRST_READ_BYTES = 16 * 1024;

// A record never holds more.
constexpr qint64 CONFIRMATION_LIMIT = 4096;

json::Json token_json(const CompactToken& token)
{
    return json::Json::array({token.mtime_ns, token.size, token.inode});
}

// Whether the record beside the copy at `copy_path` says that this copy (by its own stamp `own`)
// was found to hold the chunk file as `token` stamps it, with `checksum`.
bool confirmed_before(const QString& copy_path, const CompactToken& own, const CompactToken& token, quint64 checksum)
{
    try {
        const std::optional<QByteArray> bytes = fs::read_small_file(compact_confirmation_path(copy_path), CONFIRMATION_LIMIT);
        if (!bytes)
            return false;
        const json::Json record = json::parse(*bytes);
        return record.is_object() && record.value("version", json::Json()) == json::Json(1)
               && record.value("copy", json::Json()) == token_json(own) && record.value("chunk", json::Json()) == token_json(token)
               && record.value("checksum", json::Json()) == json::Json(QString::number(checksum, 16).toStdString());
    } catch (const std::exception&) {
        return false;
    }
}

// Confirmations found by searches and not yet written: the records are written after the search
// (write_noted_confirmations_later), never while it runs.
struct NotedConfirmations {
    QMutex mutex;
    std::vector<std::pair<QString, QByteArray>> records;  // record path, record bytes
};

NotedConfirmations& noted_confirmations()
{
    static NotedConfirmations noted;
    return noted;
}

void note_confirmation(const QString& copy_path, const CompactToken& own, const CompactToken& token, quint64 checksum)
{
    json::Json record = json::Json::object();
    record["version"] = 1;
    record["copy"] = token_json(own);
    record["chunk"] = token_json(token);
    record["checksum"] = QString::number(checksum, 16).toStdString();
    NotedConfirmations& noted = noted_confirmations();
    const QMutexLocker lock(&noted.mutex);
    noted.records.emplace_back(compact_confirmation_path(copy_path), json::dump_bytes(record, json::DumpOptions::compact(true)));
}

// Written in place and never synced: a record lost or cut short by a crash does not parse or does
// not match, and costs one more read of the chunk file, while a sync of each record and its folder
// cost a copied storage folder's first search seconds.
void write_confirmation(const QString& path, const QByteArray& bytes)
{
    int fd = -1;
    try {
        fd = fs::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    } catch (const fs::NotRegularFileError&) {
        return;  // not ours to write over
    }
    if (fd < 0)
        return;
    write_file_bytes(fd, bytes);
    ::close(fd);
}

// Whether a copy stamped `stamped` (with `checksum`) holds the chunk file at `path` as `token`
// now stamps it. A folder copied or restored keeps its files' bytes and sizes, not their inodes
// and not always their modification times: then the chunk file's bytes decide, which costs a read
// of it, far less than building the copy again. The answer is noted to be recorded beside the copy
// `copy_path` (whose own stamp is `own`), so that later starts do not read the chunk file again.
bool holds_chunk_file(const CompactToken& stamped, quint64 checksum, const QString& path, const CompactToken& token,
                      const QString& copy_path, const CompactToken& own)
{
    if (stamped == token)
        return true;
    if (stamped.size != token.size)
        return false;
    if (confirmed_before(copy_path, own, token, checksum))
        return true;
    const std::optional<quint64> now = chunk_file_checksum(path, token);
    if (!now || *now != checksum)
        return false;
    note_confirmation(copy_path, own, token, checksum);
    return true;
}

} // namespace

void write_noted_confirmations()
{
    // One writer at a time: two writes of one record in place would mix their bytes.
    static QMutex writing;
    const QMutexLocker writer(&writing);
    std::vector<std::pair<QString, QByteArray>> records;
    {
        NotedConfirmations& noted = noted_confirmations();
        const QMutexLocker lock(&noted.mutex);
        records.swap(noted.records);
    }
    for (const auto& [path, bytes] : records)
        write_confirmation(path, bytes);
}

void write_noted_confirmations_later()
{
    {
        NotedConfirmations& noted = noted_confirmations();
        const QMutexLocker lock(&noted.mutex);
        if (noted.records.empty())
            return;
    }
    QThreadPool::globalInstance()->start([] { write_noted_confirmations(); });
}

std::shared_ptr<const CompactText> open_compact_file(const QString& path, const CompactToken& token,
                                                    const QString& chunk_path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    CompactHeader header{};
    QByteArray tables;
    bool opened = false;
    std::optional<quint64> tables_bytes;
    // The header and the tables of most copies are read in one go: a first search after a start
    // opens every copy, and each call into the system is dear there.
    PooledReadBuffers buffers;
    char* const start = buffers->start.reserve(FIRST_READ_BYTES);
    size_t start_bytes = 0;
    const auto read_start = [&] {
        start_bytes = size_t(std::min<quint64>(quint64(info.st_size), FIRST_READ_BYTES));
        if (!read_file_bytes(fd, start, start_bytes, 0))
            return false;
        std::memcpy(&header, start, sizeof(header));
        return true;
    };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && size_t(info.st_size) >= sizeof(CompactHeader) && read_start()
        && header.magic == COMPACT_MAGIC && header.total_bytes == quint64(info.st_size)
        && (tables_bytes = compact_tables_bytes(header, quint64(info.st_size)))
        && holds_chunk_file(header.token, header.chunk_checksum, chunk_path, token, path,
                            CompactToken{mtime_ns_of(info), qint64(info.st_size), qint64(info.st_ino)})) {
        // The tables are read into memory, so that what the rest of the copy is read by stays as it
        // was checked whatever happens to the file; the rest is read by searches and mapped only
        // when a text is cut from it.
        const quint64 have = std::min<quint64>(start_bytes, *tables_bytes);
        tables.resize(qsizetype(*tables_bytes));
        std::memcpy(tables.data(), start, size_t(have));
        opened = have == *tables_bytes
                 || read_file_bytes(fd, tables.data() + have, size_t(*tables_bytes - have), off_t(have));
    }
    auto copy = opened ? CompactText::adopt(nullptr, size_t(info.st_size), true, {}, path,
                                            CompactToken{mtime_ns_of(info), qint64(info.st_size), qint64(info.st_ino)},
                                            std::move(tables), token)
                       : nullptr;
    if (copy)
        copy->keep_descriptor(fd);
    else
        ::close(fd);
    return copy;
}

} // namespace velmoran::exact_search
