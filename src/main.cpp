#include "core/semantic_worker.h"
#include "ui/startup.h"

#include <QString>
#include <QStringList>

#include <cstring>

int main(int argc, char** argv)
{
    // Worker mode is decided before anything of the desktop application runs: no instance check,
    // no storage, no logging, no toolkit application.
    if (argc > 1 && std::strcmp(argv[1], "--semantic-worker") == 0) {
        QStringList worker_arguments;
        for (int i = 2; i < argc; ++i)
            worker_arguments << QString::fromLocal8Bit(argv[i]);
        return velmoran::semantic_worker::run_cli(worker_arguments);
    }
    return velmoran::startup::main(argc, argv);
}
