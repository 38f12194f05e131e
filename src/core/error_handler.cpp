#include "core/error_handler.h"

#include "app_paths.h"
#include "core/log.h"

#include <QMutex>

namespace velmoran::error_handler {

namespace {

const Logger logger(QStringLiteral("core.error_handler"));

struct PresenterState {
    QMutex mutex;
    CriticalDialogPresenter presenter;
};

PresenterState& presenter_state()
{
    static PresenterState state;
    return state;
}

} // namespace

QString setup_logging()
{
    return get_paths().log_path;
}

QString enable_crash_reporting()
{
    return get_paths().crash_report_path;
}

void ensure_app_directories() {}

void release_runtime_file_handles() {}

void set_critical_dialog_presenter(CriticalDialogPresenter presenter)
{
    PresenterState& state = presenter_state();
    QMutexLocker lock(&state.mutex);
    state.presenter = std::move(presenter);
}

void show_critical_dialog(const QString& message, const QString& details)
{
    CriticalDialogPresenter presenter;
    {
        PresenterState& state = presenter_state();
        QMutexLocker lock(&state.mutex);
        presenter = state.presenter;
    }
    if (presenter) {
        presenter(message, details);
        return;
    }
    logger.log(LogLevel::Error, message, details);
}

void notify_database_error(const QString& message, const QString& details)
{
    logger.log(LogLevel::Error, QStringLiteral("Database error: ") + message, details);
    show_critical_dialog(message, details);
}

void global_exception_handler(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger.exception(LogLevel::Critical, QStringLiteral("Unhandled exception:"), e);
    } catch (...) {
        logger.critical(QStringLiteral("Unhandled exception: unknown failure"));
    }
}

} // namespace velmoran::error_handler
