#pragma once

// Reads of a mapped file that another program may cut short while it is mapped. A read past the
// end a file has now raises SIGBUS, which ends the process; a read made through guarded() ends
// the read instead and reports it, so that the caller can take the data from elsewhere.
//
// The handler jumps back to the start of the guarded read from the faulting instruction: the
// reading function and everything it calls must therefore hold no object whose destructor does
// something (no strings, containers or locks of its own; write results through references to
// objects outside it). Byte searches, check sums and plain loops over the bytes qualify.

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <utility>

namespace velmoran::mapped_reads {

// A guarded read of the bytes [begin, begin + size) in progress on this thread.
struct Guard {
    sigjmp_buf resume;
    const char* begin = nullptr;
    size_t size = 0;
    Guard* outer = nullptr;
};

// Installs the SIGBUS handler once; what was installed before it still gets every fault outside
// a guarded read. A handler installed later must call recover() first.
void install();
// Inside a SIGBUS handler: when the faulting thread is in a guarded read of the faulting address,
// resumes that read's caller (and does not return).
void recover(int signal_number, const siginfo_t* info);

void enter(Guard& guard);
void leave(Guard& guard);

// Runs `read`, which reads the mapped bytes [begin, begin + size); false when they could not be
// read (the file was cut short), and then `read` was stopped where it was.
template <typename Read>
bool guarded(const char* begin, size_t size, Read&& read)
{
    Guard guard;
    guard.begin = begin;
    guard.size = size;
    // The handler leaves the guard before it jumps back here: nothing of `guard` is read after.
    if (sigsetjmp(guard.resume, 0) != 0)
        return false;
    enter(guard);
    std::forward<Read>(read)();
    leave(guard);
    return true;
}

} // namespace velmoran::mapped_reads
