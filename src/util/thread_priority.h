#pragma once

namespace velmoran {

// Lets the calling thread yield the processor to the GUI thread. Background work (page renders,
// index builds, votes, searches) often has more busy threads than the machine has cores; at
// equal shares the GUI thread then gets a fraction of a core and every paint and keystroke waits.
// Lowers, never raises, and leaves the GUI thread alone; safe to call at the start of every job,
// also on reused pool threads. Threads the caller starts afterwards inherit the lower priority.
void lower_current_thread_priority();

} // namespace velmoran
