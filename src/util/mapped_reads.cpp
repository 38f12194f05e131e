#include "util/mapped_reads.h"

#include <cstdint>
#include <mutex>

#include <signal.h>

namespace velmoran::mapped_reads {

namespace {

// Read by the signal handler: initial-exec, so that reading it there never allocates.
__attribute__((tls_model("initial-exec"))) thread_local Guard* g_current = nullptr;

struct sigaction g_previous {};

void on_bus_error(int signal_number, siginfo_t* info, void* context)
{
    recover(signal_number, info);
    // Not a guarded read: what was there before handles it.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction) {
        g_previous.sa_sigaction(signal_number, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal_number);
        return;
    }
    // The default action: returning runs the faulting instruction again, which then ends the
    // process with this signal and the faulting thread's state intact.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
}

} // namespace

void install()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        sigemptyset(&action.sa_mask);
        // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked, so a later fault of the
        // same thread is delivered rather than ending the process.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        ::sigaction(SIGBUS, &action, &g_previous);
    });
}

void recover(int signal_number, const siginfo_t* info)
{
    if (signal_number != SIGBUS || !info)
        return;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Guard* guard = g_current; guard; guard = guard->outer) {
        const auto begin = reinterpret_cast<std::uintptr_t>(guard->begin);
        if (address >= begin && address - begin < guard->size) {
            g_current = guard->outer;
            siglongjmp(guard->resume, 1);
        }
    }
}

void enter(Guard& guard)
{
    guard.outer = g_current;
    g_current = &guard;
}

void leave(Guard& guard)
{
    g_current = guard.outer;
}

} // namespace velmoran::mapped_reads
