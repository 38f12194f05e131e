#pragma once

#include <QtGlobal>

#include <thread>

namespace velmoran::test {

// Stops the worker process `pid` so that its next request stays unanswered and kills it once that
// request is waiting in its input pipe: the worker then dies in the middle of a request, which its
// client must report, rather than between two, which it quietly recovers from. Join the thread.
std::thread kill_during_next_request(qint64 pid);

} // namespace velmoran::test
