#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace velmoran {

class I18n;

// The four flat pictures of the onboarding screens, 96 × 96 px each.
class OnboardingIllustration : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Workspace, Pdf, Citation, Start };
    explicit OnboardingIllustration(Kind kind, QWidget* parent = nullptr);
    Kind kind() const { return _kind; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind _kind;
};

// Holds an illustration in its middle, without background or border.
class OnboardingIllustrationZone : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingIllustrationZone(QWidget* illustration, QWidget* parent = nullptr);
};

// Holds the Next button and draws its keyboard focus ring: shown when the button got the focus
// by Tab, Backtab or a shortcut, hidden on any other focus, on focus loss and on a click.
class OnboardingButtonFrame : public QFrame {
    Q_OBJECT
public:
    explicit OnboardingButtonFrame(QPushButton* button, QWidget* parent = nullptr);
    bool focus_ring_visible() const { return _ring_visible; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _set_ring_visible(bool visible);

    QPushButton* _button;
    bool _ring_visible = false;
};

// The first-run page: four screens walked through with Next, and a Skip button. It stores
// nothing; the main window switches away from it on `finished`.
class OnboardingPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int SCREEN_COUNT = 4;
    static constexpr int DEFAULT_CARD_WIDTH = 480;
    static constexpr int DEFAULT_CARD_HEIGHT = 472;
    static constexpr int MIN_CARD_WIDTH = 360;
    static constexpr int MIN_CARD_HEIGHT = 392;

    // `i18n` is the translator to use (tests hand in their own); the process-wide one by default.
    explicit OnboardingPage(QWidget* parent = nullptr, I18n* i18n = nullptr);

    void retranslate_ui();

    int current_index() const;
    QPushButton* next_button() const { return _next; }
    QPushButton* skip_button() const { return _skip; }
    OnboardingButtonFrame* button_frame() const { return _button_frame; }
    QFrame* card() const { return _card; }
    QLabel* title_label(int index) const { return _titles.value(index); }
    QLabel* description_label(int index) const { return _descriptions.value(index); }
    const QList<QFrame*>& dots() const { return _dots; }

Q_SIGNALS:
    void finished();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _go_next();
    void _on_screen_changed();
    void _refresh_navigation();
    void _place_skip_button();
    void _update_card_sizes();
    void _schedule_card_size_update();
    void _schedule_text_fit();
    void _schedule_text_fits_now_and_later();
    void _run_text_fit();
    void _fit_title(int index);
    void _fit_description(int index);
    static bool _overflows(const QLabel* label);

    I18n* _i18n;
    QPushButton* _skip = nullptr;
    QFrame* _card = nullptr;
    QVBoxLayout* _card_layout = nullptr;
    QStackedWidget* _stack = nullptr;
    QList<QLabel*> _titles;
    QList<QLabel*> _descriptions;
    QList<QFrame*> _dots;
    QPushButton* _next = nullptr;
    OnboardingButtonFrame* _button_frame = nullptr;

    bool _fit_scheduled = false;
    bool _fit_running = false;
    bool _refit_requested = false;
    int _fit_retry_budget = 0;
    bool _card_size_update_scheduled = false;
};

} // namespace velmoran
