// Mapping a folded copy's file, checked before use.

#include "core/exact_search/exact_folded_copy_mapping.h"

#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::exact_search {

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
        && header.token == token && header.total_bytes == quint64(info.st_size))
        data = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
        return nullptr;
    // The foldings fault in as a search reads them. Populating them here (MADV_POPULATE_READ) held
    // the address space's lock while the prefetch threads mapped the other copies, and the first
    // search after a start over a thousand copies took longer with it than without.
    auto copy = CompactText::adopt(static_cast<const char*>(data), size_t(info.st_size), true, {}, path,
                                   CompactToken{mtime_ns_of(info), qint64(info.st_size), qint64(info.st_ino)});
    if (!copy)
        ::munmap(data, size_t(info.st_size));
    return copy;
}

} // namespace velmoran::exact_search
