#include "core/semantic_worker.h"

#include <cstdio>

namespace velmoran::semantic_worker {

namespace {

bool valid_arguments(const QStringList& args)
{
    if (args.size() == 3 && args[0] == QLatin1String("--health-check"))
        return true;
    return (args.size() == 3 || args.size() == 4) && args[0] == QLatin1String("--serve");
}

} // namespace

int run_cli(const QStringList& arguments)
{
    if (!valid_arguments(arguments)) {
        std::fputs("Invalid semantic worker arguments.\n", stderr);
        return 2;
    }
    // This build carries no embedding runtime, so a well-formed request still fails cleanly.
    std::fputs("The semantic model runtime is not available in this build.\n", stderr);
    return 2;
}

} // namespace velmoran::semantic_worker
