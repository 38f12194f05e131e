#pragma once

#include <optional>

namespace velmoran {

// Lets the calling thread yield the processor to the GUI thread. Background work (page renders,
// index builds, votes, searches) often has more busy threads than the machine has cores; at
// equal shares the GUI thread then gets a fraction of a core and every paint and keystroke waits.
// Lowers, never raises, and leaves the GUI thread alone; safe to call at the start of every job
// on a thread of its own. Threads the caller starts afterwards inherit the lower priority. Not
// for a pool thread: it keeps the priority for every later task, a copy's detection included
// (ScopedThreadNiceness is).
void lower_current_thread_priority();

// The calling thread's niceness (Linux keeps one per thread); 0 when it cannot be read.
int current_thread_niceness();
// The niceness of the process's main (GUI) thread, which the pool's threads share; 0 when it
// cannot be read.
int main_thread_niceness();
// The niceness background work runs at on the calling thread: lower than now, never higher.
int background_niceness();

// Runs the rest of a scope on the calling thread at `niceness` and gives the thread back its own
// niceness when the scope ends: for a task on a pool thread, whose next task may be one a user
// waits for. A niceness the thread could not leave again (going back up needs CAP_SYS_NICE or a
// large enough RLIMIT_NICE, which most users lack) is not taken: the thread stays as it is and
// applied() says so.
class ScopedThreadNiceness {
public:
    explicit ScopedThreadNiceness(int niceness);
    ~ScopedThreadNiceness();
    ScopedThreadNiceness(const ScopedThreadNiceness&) = delete;
    ScopedThreadNiceness& operator=(const ScopedThreadNiceness&) = delete;

    // The thread runs at the niceness asked for.
    bool applied() const { return _applied; }

private:
    std::optional<int> _restore;
    bool _applied = false;
};

} // namespace velmoran
