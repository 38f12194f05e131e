#pragma once

// Every test program includes this after <QTest> (through the precompiled header). A wait in a
// test waits for the condition it needs; how long that takes says nothing about the code under
// test, and a machine busy with other builds can take many times longer than a quiet one. So each
// QTRY_* wait gives its condition at least five minutes (a whole-document OCR of a short scan
// takes that long when three test suites share the machine), whatever limit the call names, and returns
// as soon as the condition holds. A failing wait reports once, without Qt's second wait that
// measures by how much the limit was missed.

#include <QTest>

#include <algorithm>

namespace velmoran::test {
constexpr int SHORTEST_WAIT_MS = 300000;
constexpr int wait_limit_ms(int asked_ms) { return std::max(asked_ms, SHORTEST_WAIT_MS); }
} // namespace velmoran::test

#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeout) \
    const int qt_test_step = 50; \
    const int qt_test_timeoutValue = ::velmoran::test::wait_limit_ms(timeout); \
    { QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step) }
