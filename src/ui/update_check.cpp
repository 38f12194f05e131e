/*
 * Runs an update check on a detached thread and brings the result back to the controller's own
 * thread through a queued signal. A request reads the settings, drops out when an automatic check
 * is not yet due or a check is already running, and otherwise starts a thread that builds a
 * checker and emits its result. The handler stores the time, then may show the dialog or a notice.
 * Thread and controller share one reference-counted block, so the thread can finish after the
 * controller is gone. Shutdown stops a running check through a separate flag.
 */
#include "ui/update_check.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/shutdown_list.h"
#include "core/time_text.h"
#include "ui/app_icon.h"
#include "ui/external_links.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QMessageBox>
#include <QPushButton>

#include <mutex>
#include <thread>

namespace velmoran {

namespace {

const Logger update_check_log(QStringLiteral("ui.update_check"));

// A missing key and a JSON null both give the fallback, but a stored empty string is returned as
// it is. Other types come back as their JSON text, so the number 5 reads as "5".
QString setting_text(const SettingsRecord& settings, const char* key, const QString& fallback = {})
{
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return fallback;
    if (it->is_string())
        return json::to_qstring(it->get<std::string>());
    return json::to_qstring(it->dump());
}

QString tr_named(const QString& key, const text::Placeholders& values)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, values).value_or(pattern);
}

} // namespace

// Held by shared pointer from the controller and from the check's thread, so the mutex still
// exists when the thread locks it after the controller's destruction.
struct UpdateCheckController::Shared {
    std::mutex mutex;
    // Cleared when the controller goes away, so that a late result reaches nothing.
    UpdateCheckController* target = nullptr;
    std::atomic<bool> closing{false};
};

UpdateCheckController::UpdateCheckController(QWidget* window, Notifier notify, QObject* parent)
    : QObject(parent)
    , _window(window)
    , _notify_fn(std::move(notify))
    , _shared(std::make_shared<Shared>())
{
    qRegisterMetaType<UpdateCheckResult>();
    _shared->target = this;
    // The signal is emitted on the check's thread while the shared mutex is held. Queuing the
    // delivery lets the emission return at once and runs the handler, with its modal dialog, later
    // on the controller's thread and outside the lock.
    connect(this, &UpdateCheckController::update_check_completed, this,
            &UpdateCheckController::_handle_update_check_result, Qt::QueuedConnection);
}

UpdateCheckController::~UpdateCheckController()
{
    // Taking the mutex waits for an emission in progress, so the thread cannot be using this
    // object while it is torn down; after that the thread finds a null target.
    std::lock_guard lock(_shared->mutex);
    _shared->target = nullptr;
}

void UpdateCheckController::attach_settings_page(QObject* page, std::function<void(bool)> set_busy)
{
    _settings_page = page;
    _set_page_busy_fn = std::move(set_busy);
    if (page && _set_page_busy_fn)
        _set_page_busy_fn(is_checking());
}

void UpdateCheckController::set_closing()
{
    _shared->closing = true;
}

bool UpdateCheckController::is_checking() const
{
    return _running && _running->load();
}

void UpdateCheckController::_set_page_busy(bool busy)
{
    if (_settings_page && _set_page_busy_fn)
        _set_page_busy_fn(busy);
}

void UpdateCheckController::_notify(const QString& key, int timeout_ms, const QString& kind, const QString& version)
{
    if (!_notify_fn)
        return;
    // A null version, the default argument, means a text without placeholders; an empty but
    // non-null one still goes through the named formatting.
    const QString message = version.isNull() ? tr_key(key) : tr_named(key, {{QStringLiteral("version"), version}});
    _notify_fn(message, timeout_ms, kind);
}

bool UpdateCheckController::_should_run_auto_update_check(const SettingsRecord& settings, const QDateTime& now)
{
    const QString stored = setting_text(settings, "update_last_check_at").trimmed();
    if (stored.isEmpty())
        return true;
    const std::optional<QDateTime> last = time_text::parse_utc(stored);
    if (!last)
        return true;
    // The age is negative when the stored time lies ahead. With the limit of 21600 seconds, 5
    // hours ago gives 18000 and is not due, 6 hours ago is due, 5 hours ahead gives -18000 and is
    // not due, and 7 hours ahead is due.
    const qint64 age = last->secsTo(now.toUTC());
    return age >= AUTO_CHECK_INTERVAL_SECONDS || -age > AUTO_CHECK_INTERVAL_SECONDS;
}

void UpdateCheckController::_request_update_check(bool manual)
{
    const SettingsRecord settings = load_settings();
    if (!manual && !_should_run_auto_update_check(settings))
        return;
    if (is_checking()) {
        if (manual)
            _notify(QStringLiteral("update_check_in_progress"), 2600, QStringLiteral("warning"));
        return;
    }
    _set_page_busy(true);

    // Each check gets a flag of its own, which the thread holds too, so the thread can clear it
    // without touching the controller.
    auto running = std::make_shared<std::atomic<bool>>(true);
    _running = running;
    const std::shared_ptr<Shared> shared = _shared;
    const CheckerFactory factory = _checker_factory;
    // Joined after the event loop: the stop ends the request at its next transfer step, well
    // before the check's own deadline.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<shutdown::Registration> registration =
        shutdown::register_thread(QStringLiteral("update check"), [stop] { *stop = true; });
    std::thread([shared, factory, manual, running, registration, stop] {
        error_handler::run_background_thread_body([&] {
            // The thread reads the settings anew instead of sharing the record loaded for the
            // request. Version and channel are taken outside the try block because the failure
            // result needs them as well.
            const SettingsRecord fresh = load_settings();
            const QString version = setting_text(fresh, "app_version");
            const QString channel = setting_text(fresh, "distribution_channel", QStringLiteral("exe"));
            UpdateCheckResult result;
            try {
                const UpdateCheckerOptions options{.app_version = version,
                                                   .distribution_channel = channel,
                                                   .manifest_url = setting_text(fresh, "update_manifest_url"),
                                                   .cancelled = [stop] { return stop->load(); }};
                const UpdateChecker checker = factory ? factory(options) : UpdateChecker(options);
                result = checker.check_for_updates(setting_text(fresh, "update_skip_version"));
            } catch (const std::exception& e) {
                // A standard exception from building or running the checker becomes an ordinary
                // network-error result, so the page's busy state and the notice go through the
                // same handler as other outcomes.
                result = UpdateCheckResult{.status = QString::fromLatin1(STATUS_NETWORK_ERROR),
                                           .current_version = version.isEmpty() ? QStringLiteral("0.0.0") : version,
                                           .distribution_channel = channel,
                                           .error = QString::fromLocal8Bit(e.what())};
            }
            // The target is tested and used under one lock; otherwise the controller could be
            // destroyed between the two.
            std::lock_guard lock(shared->mutex);
            if (shared->target && !shared->closing)
                Q_EMIT shared->target->update_check_completed(result, manual);
        });
        // Cleared before the result is handled on the GUI thread, so that handling it sees the
        // check as over.
        running->store(false);
        registration->finish();
    }).detach();
}

void UpdateCheckController::_handle_update_check_result(const UpdateCheckResult& result, bool manual)
{
    _set_page_busy(false);
    // The time is stored whatever status arrives, so a failed check also counts towards the
    // interval before the next automatic one.
    update_settings([](SettingsRecord& settings) {
        settings["update_last_check_at"] = json::to_utf8(time_text::format_utc_seconds(QDateTime::currentDateTimeUtc()));
    });

    if (result.status == QLatin1String(STATUS_UPDATE_AVAILABLE)) {
        // A skipped version is hidden from automatic checks only; a manual check still offers it.
        if (!manual && result.is_skipped)
            return;
        _show_update_available_dialog(result);
        return;
    }
    if (!manual)
        return;
    if (result.status == QLatin1String(STATUS_UP_TO_DATE))
        _notify(QStringLiteral("update_up_to_date"), 2800, QStringLiteral("success"));
    else if (result.status == QLatin1String(STATUS_NETWORK_ERROR))
        _notify(QStringLiteral("update_check_network_error"), 4200, QStringLiteral("warning"));
    else if (result.status == QLatin1String(STATUS_MANIFEST_ERROR))
        _notify(QStringLiteral("update_check_manifest_error"), 4200, QStringLiteral("warning"));
    else
        _notify(QStringLiteral("update_check_unknown_error"), 4200, QStringLiteral("warning"));
}

void UpdateCheckController::_show_update_available_dialog(const UpdateCheckResult& result)
{
    const auto or_unknown = [](const QString& value) {
        return value.trimmed().isEmpty() ? tr_key(QStringLiteral("unknown")) : value;
    };
    QMessageBox box(QMessageBox::Information, tr_key(QStringLiteral("update_available_title")),
                    tr_named(QStringLiteral("update_available_message"),
                             {{QStringLiteral("latest"), or_unknown(result.latest_version.value_or(QString()))},
                              {QStringLiteral("current"), or_unknown(result.current_version)}}),
                    QMessageBox::NoButton, _window);
    // Versions come from the manifest: never markup.
    box.setTextFormat(Qt::PlainText);
    const bool store = result.distribution_channel == QLatin1String("store");
    QPushButton* open = box.addButton(
        tr_key(store ? QStringLiteral("update_action_open_store") : QStringLiteral("update_action_open_download")),
        QMessageBox::AcceptRole);
    QPushButton* skip = box.addButton(tr_key(QStringLiteral("update_action_skip_version")), QMessageBox::DestructiveRole);
    box.addButton(tr_key(QStringLiteral("update_action_later")), QMessageBox::RejectRole);
    box.setDefaultButton(open);
    apply_popup_theme_compat(&box);
    box.exec();

    // The "later" button matches neither branch and stores nothing, so a later check can offer the
    // same version again. A blank latest version is not stored as skipped.
    if (box.clickedButton() == open) {
        _open_update_target(result);
    } else if (box.clickedButton() == skip && result.latest_version && !result.latest_version->trimmed().isEmpty()) {
        const QString version = *result.latest_version;
        update_settings([&](SettingsRecord& settings) { settings["update_skip_version"] = json::to_utf8(version); });
        _notify(QStringLiteral("update_version_skipped"), 2600, QStringLiteral("accent"), version);
    }
}

void UpdateCheckController::_open_update_target(const UpdateCheckResult& result)
{
    // A missing URL stays missing rather than becoming an empty string. If no target comes out, no
    // link is opened and the user gets the failure notice.
    const std::optional<QString> target = UpdateChecker::_extract_optional_url(
        result.target_url ? std::optional<QString>(result.target_url->trimmed()) : std::nullopt,
        result.distribution_channel);
    // The store build's own scheme passes the checker's test but not the application's link
    // rule, so on this platform only an https target opens.
    const bool opened = target && open_external_link(QUrl(*target, QUrl::StrictMode));
    if (!opened) {
        update_check_log.warning(QStringLiteral("The update target could not be opened"));
        _notify(QStringLiteral("update_open_failed"), 3200, QStringLiteral("warning"));
    }
}

} // namespace velmoran
