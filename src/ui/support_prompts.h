#pragma once

#include "config/config_manager.h"

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>

class QGridLayout;
class QLabel;
class QPushButton;

namespace velmoran {

// The small modal prompt asking for a store rating ("store") or a donation ("donate"). Accepted by
// its action button, rejected by its later button or by closing it.
class SupportPromptDialog : public QDialog {
    Q_OBJECT

public:
    SupportPromptDialog(const QString& prompt_kind, QWidget* parent = nullptr);

    QPushButton* primary_button() const { return _primary; }
    QPushButton* secondary_button() const { return _secondary; }
    // "wide" (later on the left, action on the right) or "stacked" (action above later).
    const QString& button_mode() const { return _button_mode; }

    // Fixes the dialog to its content at the width the screen allows, choosing the button mode
    // for that width.
    void fit_to_content();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString _choose_button_mode(int dialog_width) const;
    void _apply_button_mode(const QString& mode);

    QString _kind;
    QString _button_mode;
    QGridLayout* _footer_grid = nullptr;
    QPushButton* _primary = nullptr;
    QPushButton* _secondary = nullptr;
};

// Counts the side panels' qualifying actions in the settings file, in separate 30-day cycles for
// the store and the donation prompt, and shows at most one prompt per counted action. A plain
// object: everything it knows is in the settings file.
class SupportPromptManager {
public:
    static inline const QStringList COUNTED_ACTIONS{QStringLiteral("cite"), QStringLiteral("copy"),
                                                    QStringLiteral("generate"), QStringLiteral("copy_all_cite"),
                                                    QStringLiteral("delete_all_citations")};
    static constexpr int PROMPT_RESET_DAYS = 30;
    static constexpr std::array<int, 3> STORE_PROMPT_THRESHOLDS{16, 80, 200};
    static constexpr std::array<int, 3> DONATE_PROMPT_THRESHOLDS{48, 140, 320};
    static constexpr int PROMPT_SHARED_COOLDOWN_ACTIONS = 32;

    // Runs the prompt of a kind over the parent; answers whether it was accepted.
    using PromptRunner = std::function<bool(const QString& kind, QWidget* parent)>;
    using Clock = std::function<QDateTime()>;

    explicit SupportPromptManager(QWidget* parent);

    // The slot of the side panels' `action_invoked`.
    void record_interaction(const QString& action_name = {});

    bool prompt_open() const { return _prompt_open; }

    // Seams for tests: the prompt itself and the current UTC time.
    void set_prompt_runner(PromptRunner runner) { _run_prompt = std::move(runner); }
    void set_clock(Clock clock) { _now = std::move(clock); }

    static void _normalize_cycle(SettingsRecord& settings, const QString& kind, const QDateTime& now);
    static bool _is_due(const SettingsRecord& settings, const QString& kind, const std::array<int, 3>& thresholds);

private:
    void _show_prompt(const QString& kind);

    QPointer<QWidget> _parent;
    bool _prompt_open = false;
    PromptRunner _run_prompt;
    Clock _now;
};

} // namespace velmoran
