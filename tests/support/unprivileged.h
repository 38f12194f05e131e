#pragma once

#include <QString>

#include <functional>

class QProcess;

namespace velmoran::test {

// CI runs the tests as root, which ignores file permissions. Checks of a refused write or
// deletion therefore run in a child process that drops to this user and group id first.
inline constexpr unsigned UNPRIVILEGED_ID = 65534;

// Runs `checks` (Qt Test checks of the current test function) in a forked child that drops to
// UNPRIVILEGED_ID first when this process is root, and keeps this process's ids otherwise. The
// child prints its own failures; true when it passed. Files the checks need must belong to
// UNPRIVILEGED_ID (give_to_unprivileged).
bool run_unprivileged(const std::function<void()>& checks);

// Hands `path` and everything below it (links themselves, never followed) to UNPRIVILEGED_ID when
// this process is root, so that a dropped child may change it. True when nothing failed.
bool give_to_unprivileged(const QString& path);

// Makes `process` drop to UNPRIVILEGED_ID in its child before the program runs, when this process
// is root; otherwise the child keeps this process's ids.
void drop_privileges_in_child(QProcess& process);

// Whether a child dropped as drop_privileges_in_child does may run `program` (a build tree under
// a folder closed to other users is out of its reach).
bool unprivileged_may_run(const QString& program);

} // namespace velmoran::test
