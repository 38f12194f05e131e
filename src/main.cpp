#include "core/semantic_worker.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    // Worker mode is decided before anything of the desktop application runs: no instance check,
    // no storage, no logging, no toolkit application.
    if (argc > 1 && std::strcmp(argv[1], "--semantic-worker") == 0) {
        // Before any thread exists: the inference runtime must not report usage (see onnx_session.cpp).
        ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
        QStringList worker_arguments;
        for (int i = 2; i < argc; ++i)
            worker_arguments << QString::fromLocal8Bit(argv[i]);
        return velmoran::semantic_worker::run_cli(worker_arguments);
    }
    // Only the desktop loads the desktop's libraries; a worker process starts without them.
    void* desktop = ::dlopen(VELMORAN_DESKTOP_LIBRARY, RTLD_LAZY | RTLD_GLOBAL);
    using Entry = int (*)(int, char**);
    const auto entry = desktop ? reinterpret_cast<Entry>(::dlsym(desktop, "velmoran_desktop_main")) : nullptr;
    if (!entry) {
        const char* reason = ::dlerror();
        std::fprintf(stderr, "Could not load the desktop application: %s\n", reason ? reason : VELMORAN_DESKTOP_LIBRARY);
        return 1;
    }
    return entry(argc, argv);
}
