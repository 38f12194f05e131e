#pragma once

#include <QApplication>

namespace velmoran {

// The desktop process's application object. A failure that escapes a slot, an event handler or a
// timer call ends up here instead of unwinding out of the event loop: it goes to the error
// handler (log, crash-report entry, critical dialog) and the program keeps running.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace velmoran
