#pragma once

#include <QWidget>

class QLabel;

namespace velmoran {

// The donation page as far as the main window needs it so far. It fetches nothing yet, so there
// is no worker to stop and stopping always succeeds.
class DonatePage : public QWidget {
    Q_OBJECT
public:
    explicit DonatePage(QWidget* parent = nullptr);

    // Asks the page's workers to stop and waits up to `deadline_ms`; whether none is left running.
    bool shutdown_workers(int deadline_ms)
    {
        Q_UNUSED(deadline_ms);
        return true;
    }

private:
    void _retranslate_ui();

    QLabel* _title = nullptr;
};

} // namespace velmoran
