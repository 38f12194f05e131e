#pragma once

#include <QString>

class QProcess;

namespace velmoran::test {

// CI runs the tests as root, which ignores file permissions. Checks of a refused write or
// deletion therefore run in a child process that drops to this user and group id first.
inline constexpr unsigned UNPRIVILEGED_ID = 65534;

// Whether this process is the child that rerun_unprivileged started.
bool in_unprivileged_child();

struct ChildRun {
    bool passed = false;
    QString output; // the child's test log, to show when it failed
};

// Runs one test function (and data row, when `data_tag` is given) of this test executable again
// in a child process, as UNPRIVILEGED_ID when this process is root and as it is otherwise.
ChildRun rerun_unprivileged(const char* test_function, const char* data_tag = nullptr);

// Makes `process` drop to UNPRIVILEGED_ID in its child before the program runs, when this process
// is root; otherwise the child keeps this process's ids.
void drop_privileges_in_child(QProcess& process);

// Hands `path` and everything below it (links themselves, never followed) to UNPRIVILEGED_ID when
// this process is root, so that the dropped child may change it. True when nothing failed.
bool give_to_unprivileged(const QString& path);

} // namespace velmoran::test

// The first statement of a test function whose checks need file permissions to be enforced: in
// the test process it runs the function again in an unprivileged child and reports that child's
// result; in the child it does nothing and the function's own checks run.
#define VELMORAN_RUN_UNPRIVILEGED()                                                                            \
    do {                                                                                                       \
        if (!::velmoran::test::in_unprivileged_child()) {                                                      \
            const ::velmoran::test::ChildRun run_ =                                                            \
                ::velmoran::test::rerun_unprivileged(QTest::currentTestFunction(), QTest::currentDataTag());   \
            QVERIFY2(run_.passed, qPrintable(run_.output));                                                    \
            return;                                                                                            \
        }                                                                                                      \
    } while (false)
