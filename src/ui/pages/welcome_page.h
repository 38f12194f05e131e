#pragma once

#include <QFont>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace velmoran {

// Two pages and a magnifying glass, drawn in code.
class WelcomeIllustration : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeIllustration(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The content page shown while no project is active: an illustration, a title, a subtitle and a
// button that asks for a new project. Title and subtitle are re-fitted to their space after every
// retranslation, show and resize, with a bounded number of retries.
class WelcomePage : public QWidget {
    Q_OBJECT
public:
    explicit WelcomePage(QWidget* parent = nullptr);

    void retranslate_ui();

    QLabel* title_label() const { return _title; }
    QLabel* subtitle_label() const { return _subtitle; }
    QPushButton* create_button() const { return _button; }
    // Fits run so far; lets a test watch the re-fit budget at work.
    int fit_runs() const { return _fit_runs; }
    // Called in the middle of every fit, while it is marked active (tests only).
    void set_fit_probe(std::function<void()> probe) { _fit_probe = std::move(probe); }

Q_SIGNALS:
    void create_project_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _schedule_fit();
    void _schedule_fit_now_and_later();
    void _fit_text();
    void _fit_labels();
    bool _needs_retry(const QLabel* label) const;

    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
    // The styled fonts the two labels had before their first fit; the room each text may take
    // is measured in lines of these.
    std::optional<QFont> _title_base_font;
    std::optional<QFont> _subtitle_base_font;
    QPushButton* _button = nullptr;

    bool _fit_scheduled = false;
    bool _fitting = false;
    int _retry_budget = 0;
    bool _pending_refit = false;
    int _fit_runs = 0;
    std::function<void()> _fit_probe;
};

} // namespace velmoran
