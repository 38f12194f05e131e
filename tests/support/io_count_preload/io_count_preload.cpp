// Loaded into a test's child process with LD_PRELOAD: counts the syncs and renames the process
// asks the system for, whichever library asks, and hands the counts to the child through
// velmoran_io_counts (found with dlsym). What a step costs on disk is then counted, not timed.

#include <atomic>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

std::atomic<long> syncs{0};
std::atomic<long> renames{0};

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void velmoran_io_counts(long* synced, long* renamed)
{
    *synced = syncs.load();
    *renamed = renames.load();
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    ++syncs;
    return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    ++syncs;
    return real(fd);
}

__attribute__((visibility("default"))) int syncfs(int fd)
{
    static const auto real = next<int (*)(int)>("syncfs");
    ++syncs;
    return real(fd);
}

__attribute__((visibility("default"))) int sync_file_range(int fd, off_t offset, off_t bytes, unsigned int flags)
{
    static const auto real = next<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
    ++syncs;
    return real(fd, offset, bytes, flags);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    ++renames;
    return real(from, to);
}

__attribute__((visibility("default"))) int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    ++renames;
    return real(from_dir, from, to_dir, to);
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                                     unsigned int flags)
{
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    ++renames;
    return real(from_dir, from, to_dir, to, flags);
}

} // extern "C"
