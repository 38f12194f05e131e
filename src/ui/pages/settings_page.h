#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace velmoran {

// The settings page as far as the main window needs it so far: its update button. The page's
// other sections come with their own change.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(QWidget* parent = nullptr);

    void set_update_check_busy(bool busy);
    bool update_check_busy() const { return _busy; }
    // Reloads what the page shows; called right before the page is shown.
    void refresh();
    int refresh_count() const { return _refresh_count; }

    QPushButton* update_button() const { return _update_button; }

Q_SIGNALS:
    void check_updates_requested();
    void ocr_state_changed(bool available);

private:
    void _retranslate_ui();

    QLabel* _title = nullptr;
    QPushButton* _update_button = nullptr;
    bool _busy = false;
    int _refresh_count = 0;
};

} // namespace velmoran
