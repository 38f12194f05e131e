#pragma once

// Shows that the event loop keeps turning while a worker is held somewhere: the turns of a
// zero-delay timer are counted, never timed.

#include "support/test_waits.h"

#include <QObject>
#include <QTest>
#include <QTimer>

namespace velmoran::test {

inline bool event_loop_turns(int turns)
{
    int seen = 0;
    QTimer beat;
    beat.setInterval(0);
    QObject::connect(&beat, &QTimer::timeout, &beat, [&seen] { ++seen; });
    beat.start();
    return QTest::qWaitFor([&seen, turns] { return seen >= turns; }, wait_limit_ms(60000));
}

} // namespace velmoran::test
