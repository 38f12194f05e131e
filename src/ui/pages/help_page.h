#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace velmoran {

// The help page as far as the main window needs it so far: the way to the donation page.
class HelpPage : public QWidget {
    Q_OBJECT
public:
    explicit HelpPage(QWidget* parent = nullptr);

    QPushButton* donate_button() const { return _donate_button; }

Q_SIGNALS:
    void donate_requested();

private:
    void _retranslate_ui();

    QLabel* _title = nullptr;
    QPushButton* _donate_button = nullptr;
};

} // namespace velmoran
