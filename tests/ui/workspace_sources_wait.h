#pragma once

// The workspace reads a project's sources on a worker: a test that looks at the cards or the
// loaded records after `set_project` or `refresh_sources` waits for the rows to be applied first.

#include "ui/pages/project_view.h"

#include <QTest>

namespace velmoran::test {

// Runs the event loop until the page has applied every load asked for so far.
[[nodiscard]] inline bool wait_for_sources(const ProjectView& view, int timeout_ms = 60000)
{
    return QTest::qWaitFor([&view] { return !view.sources_loading(); }, timeout_ms);
}

} // namespace velmoran::test
