#include "core/fault_dump.h"

#include "util/mapped_reads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <execinfo.h>
#include <unistd.h>

namespace velmoran::fault_dump {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int SIGNAL_COUNT = sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0];
constexpr int MAX_FRAMES = 128;

std::atomic<int> g_fd{-1};
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_dumping{false};
struct sigaction g_previous[SIGNAL_COUNT];

// A stack overflow leaves no room for the handler on the faulting stack; the main thread gets an
// alternate one. Other threads would need their own, which Qt's threads do not set up.
alignas(16) char g_alternate_stack[64 * 1024];
bool g_alternate_stack_installed = false;

// Everything below runs inside a signal handler: only write(2), no allocation, no locks.
void put(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void put(int fd, const char* text)
{
    put(fd, text, std::strlen(text));
}

void put_decimal(int fd, long value)
{
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* p = end;
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    put(fd, p, static_cast<std::size_t>(end - p));
}

void put_hex(int fd, std::uintptr_t value)
{
    char buffer[2 + 2 * sizeof value];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    put(fd, p, static_cast<std::size_t>(end - p));
}

const char* signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "fatal signal";
    }
}

int signal_index(int signal_number)
{
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (FATAL_SIGNALS[i] == signal_number)
            return i;
    }
    return -1;
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*)
{
    // A mapped file cut short under a guarded read is no fault of the process: that read ends.
    mapped_reads::recover(signal_number, info);
    const int saved_errno = errno;
    const int fd = g_fd.load();
    // A second fault while dumping (or a fault of another thread at the same time) only passes
    // the signal on, so a dump is never written over itself.
    if (fd >= 0 && !g_dumping.exchange(true)) {
        put(fd, "\nFatal signal ");
        put_decimal(fd, signal_number);
        put(fd, ": ");
        put(fd, signal_name(signal_number));
        if (info && (signal_number == SIGSEGV || signal_number == SIGBUS)) {
            put(fd, " at address ");
            put_hex(fd, reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        put(fd, "\nProcess ");
        put_decimal(fd, static_cast<long>(::getpid()));
        put(fd, ", faulting thread (most recent call first):\n");
        void* frames[MAX_FRAMES];
        const int count = ::backtrace(frames, MAX_FRAMES);
        ::backtrace_symbols_fd(frames, count, fd);
    }
    // Hand the signal on: restore what was there before and raise it again. With SA_NODEFER the
    // raised signal is delivered at once; a default action ends the process with this signal.
    const int index = signal_index(signal_number);
    if (index >= 0)
        ::sigaction(signal_number, &g_previous[index], nullptr);
    errno = saved_errno;
    ::raise(signal_number);
}

} // namespace

void enable(int fd)
{
    if (g_enabled.load())
        disable();
    // backtrace() loads its unwinder on first use, which allocates; do that now, not in a handler.
    void* warm[2];
    ::backtrace(warm, 2);

    if (!g_alternate_stack_installed) {
        stack_t stack{};
        stack.ss_sp = g_alternate_stack;
        stack.ss_size = sizeof g_alternate_stack;
        g_alternate_stack_installed = ::sigaltstack(&stack, nullptr) == 0;
    }
    // Guarded reads recover from SIGBUS below these handlers as well as through them.
    mapped_reads::install();
    g_fd.store(fd);
    g_dumping.store(false);
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        ::sigaction(FATAL_SIGNALS[i], &action, &g_previous[i]);
    }
    g_enabled.store(true);
}

void disable()
{
    if (!g_enabled.exchange(false))
        return;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        ::sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
    g_fd.store(-1);
}

bool is_enabled()
{
    return g_enabled.load();
}

} // namespace velmoran::fault_dump
