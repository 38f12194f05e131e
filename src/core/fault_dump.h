#pragma once

namespace velmoran::fault_dump {

// Linux offers no dump of every thread's stack when the process dies of a fatal fault. What it
// can do safely is write the faulting thread's stack from a signal handler: these handlers catch
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, write a short header and the call stack to `fd`
// with async-signal-safe calls only, then hand the signal on to the handler that was there before
// (the default one ends the process as usual). The descriptor stays owned by the caller and must
// stay open until disable() has returned.
void enable(int fd);
// Restores the previous handlers; no more dumps are written.
void disable();
bool is_enabled();

} // namespace velmoran::fault_dump
