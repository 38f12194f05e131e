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

// Puts the toolkit's own texts into the interface language: a message box's "Show Details..."
// and "Hide Details..." and the standard buttons, from the program's tables, read at the moment
// each text is drawn. Idempotent.
void install_toolkit_texts(QCoreApplication& app);

} // namespace velmoran
