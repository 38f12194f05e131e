/*
 * Backs each fuzz target with an in-memory file, a choice of pages, an aborting check and a silent
 * log. The file is reached through its descriptor, so its InputFile must outlive the opening by
 * path.
 */
#include "fuzz_support.h"

#include "core/log.h"

#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace velmoran::fuzz {

InputFile::InputFile(const std::uint8_t* data, std::size_t size)
{
    _fd = ::memfd_create("velmoran-fuzz-input", MFD_CLOEXEC);
    if (_fd < 0)
        return;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(_fd, data + written, size - written);
        // Leaves the path empty, so with_document skips the input instead of parsing a truncated
        // copy.
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
    _path = QStringLiteral("/proc/self/fd/%1").arg(_fd);
}

InputFile::~InputFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

std::vector<int> sample_pages(const pdf::PdfDocument& document, int first_pages)
{
    std::vector<int> pages;
    const int count = document.page_count();
    for (int i = 0; i < count && i < first_pages; ++i)
        pages.push_back(i);
    // With first_pages 3, five pages give 0, 1, 2, 4; three give 0, 1, 2, without repeating the
    // last.
    if (count > first_pages)
        pages.push_back(count - 1);
    return pages;
}

void invariant_failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
    std::abort();
}

} // namespace velmoran::fuzz

// Damaged input is what the targets are fed: its warnings are expected and would only slow the
// run down.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velmoran::logging::set_sink([](velmoran::LogLevel, const QString&, const QString&, const QString&) {});
    return 0;
}
