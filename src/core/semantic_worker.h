#pragma once

#include <QStringList>

namespace velmoran::semantic_worker {

// Worker-mode entry: `arguments` are those after `--semantic-worker`; returns the exit code.
int run_cli(const QStringList& arguments);

} // namespace velmoran::semantic_worker
