#pragma once

#include <QWidget>

class QLabel;

namespace velmoran {

// The donation page as far as the main window needs it so far. It fetches nothing yet, so there
// is no worker to stop.
class DonatePage : public QWidget {
    Q_OBJECT
public:
    explicit DonatePage(QWidget* parent = nullptr);

    void shutdown_workers() {}

private:
    void _retranslate_ui();

    QLabel* _title = nullptr;
};

} // namespace velmoran
