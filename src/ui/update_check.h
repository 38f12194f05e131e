#pragma once

#include "config/config_manager.h"
#include "core/update_checker.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

class QWidget;

namespace velmoran {

// Asks the update checker whether a newer release exists, on a background thread, and answers on
// the GUI thread: stores the time of the check, offers a newer release in a message box and, for
// a check the user asked for, says how it ended. The main window owns one and routes the
// deferred start-up check and the settings page's button to _request_update_check.
class UpdateCheckController : public QObject {
    Q_OBJECT

public:
    // Shows a notice on the window: text, time-out in ms, kind ("accent", "success", "warning").
    using Notifier = std::function<void(const QString& message, int timeout_ms, const QString& kind)>;
    // Builds the checker on the check's thread; tests hand in one that trusts their CA.
    using CheckerFactory = std::function<UpdateChecker(const UpdateCheckerOptions& options)>;

    static constexpr qint64 AUTO_CHECK_INTERVAL_SECONDS = 6 * 3600;

    // `window` is the parent of the update dialog.
    UpdateCheckController(QWidget* window, Notifier notify, QObject* parent = nullptr);
    ~UpdateCheckController() override;

    void set_checker_factory(CheckerFactory factory) { _checker_factory = std::move(factory); }

    // The settings page's busy state follows the checks from now on; a page attached while a
    // check runs starts busy. The page is forgotten when it is destroyed.
    void attach_settings_page(QObject* page, std::function<void(bool busy)> set_busy);

    // The single entry: `manual` false for the start-up check (runs only when due), true for the
    // settings page's button.
    void _request_update_check(bool manual);
    void _trigger_manual_update_check() { _request_update_check(true); }

    // From now on a finished check's result is dropped on its thread.
    void set_closing();
    bool is_checking() const;

    // Due when the stored time is missing or unreadable, at least 6 hours old, or more than 6
    // hours ahead of `now` (a clock set back would otherwise silence the checks).
    static bool _should_run_auto_update_check(const SettingsRecord& settings,
                                              const QDateTime& now = QDateTime::currentDateTimeUtc());

    void _handle_update_check_result(const velmoran::UpdateCheckResult& result, bool manual);

Q_SIGNALS:
    // Emitted on the check's thread; delivered queued on the GUI thread.
    void update_check_completed(const velmoran::UpdateCheckResult& result, bool manual);

private:
    struct Shared;

    void _set_page_busy(bool busy);
    void _show_update_available_dialog(const UpdateCheckResult& result);
    void _open_update_target(const UpdateCheckResult& result);
    void _notify(const QString& key, int timeout_ms, const QString& kind, const QString& version = {});

    QPointer<QWidget> _window;
    Notifier _notify_fn;
    CheckerFactory _checker_factory;
    QPointer<QObject> _settings_page;
    std::function<void(bool)> _set_page_busy_fn;
    std::shared_ptr<Shared> _shared;
    // Whether the last check started is still running; at most one runs at a time.
    std::shared_ptr<std::atomic<bool>> _running;
};

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::UpdateCheckResult)
