#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace velmoran {

class I18n;

// The small window in which a second query narrows the loaded semantic results. It only collects
// the query and mirrors the run's state; the search window owns the run itself. While busy it
// turns Escape and the window's close button into one cancel request.
class SemanticRefineDialog : public QDialog {
    Q_OBJECT

public:
    // Shorter refinements are not offered to the service: they match nearly everything.
    static constexpr int MIN_QUERY_LENGTH = 2;
    static constexpr int MAX_QUERY_LENGTH = 512;

    explicit SemanticRefineDialog(QWidget* parent = nullptr, I18n* translator = nullptr);

    void retranslate_ui();
    void set_query(const QString& query);
    void set_counts(int visible, int total);
    void set_progress(const QString& stage, qint64 current, qint64 total, const QString& detail);
    void set_busy(bool busy);
    void set_cancelling();

    bool busy() const { return _busy; }
    bool cancel_pending() const { return _cancel_pending; }

    QLabel* title_label = nullptr;
    QLabel* help_label = nullptr;
    QLineEdit* query_input = nullptr;
    QLabel* status_label = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* apply_button = nullptr;

Q_SIGNALS:
    void apply_requested(const QString& query);
    void clear_requested();
    void cancel_requested();

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _cancel_or_close();
    void _sync_apply();
    void _apply();
    QString _tr(const char* key) const;

    I18n* _translator;
    bool _busy = false;
    bool _cancel_pending = false;
};

} // namespace velmoran
