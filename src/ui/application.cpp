#include "ui/application.h"

#include "core/error_handler.h"

#include <exception>

namespace velmoran {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
    }
    return false;
}

} // namespace velmoran
