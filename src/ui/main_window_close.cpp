#include "ui/main_window.h"

#include "core/citation_updater.h"
#include "core/log.h"
#include "core/ocr_core.h"
#include "core/semantic_index_coordinator.h"
#include "core/shutdown_list.h"
#include "ui/components/metadata_form.h"
#include "ui/components/project_notepad.h"
#include "ui/components/title_translation_guard.h"
#include "ui/pages/donate_page.h"
#include "ui/pages/project_view.h"
#include "ui/window_placement.h"

#include <QCloseEvent>
#include <QElapsedTimer>

#include <limits>

namespace velmoran {

namespace {

const Logger main_window_close_log(QStringLiteral("ui.main_window.close"));

constexpr int TITLE_TRANSLATION_WAIT_MS = 4500;
constexpr int METADATA_FORM_WAIT_MS = 10500;
constexpr int DONATION_PAGE_WAIT_MS = 5000;
// Workers check their flags between steps; one stuck in a call that never returns must not keep
// the window from closing.
constexpr int WORKSPACE_WAIT_MS = 10000;
constexpr int SEMANTIC_BUILD_WAIT_MS = 3000;
constexpr int CITATION_UPDATE_WAIT_MS = 10000;

QList<QThread*> still_running(const QSet<QThread*>& threads)
{
    QList<QThread*> running;
    for (QThread* thread : threads) {
        if (thread->isRunning())
            running.append(thread);
    }
    return running;
}

// After the event loop the start sequence joins the process-wide shutdown list once, within its
// one budget, and ends the process without tearing anything down while a listed thread runs. A
// thread the pass could not stop goes there instead of being waited for a second time here.
void hand_to_shutdown_list(const QString& kind, QThread* thread)
{
    const std::shared_ptr<shutdown::Registration> registration = shutdown::register_thread(kind);
    QObject::connect(thread, &QThread::finished, thread, [registration] { registration->finish(); },
                     Qt::DirectConnection);
    // isFinished() already answers true while `finished` is being emitted, so an end between the
    // wait and the connection is not missed.
    if (thread->isFinished())
        registration->finish();
}

void leave_running(const QString& kind, QThread* thread, int waited_ms)
{
    main_window_close_log.warning(QStringLiteral("A %1 thread was still running after %2 ms at close; left to the end of the process")
                       .arg(kind)
                       .arg(waited_ms));
    hand_to_shutdown_list(kind, thread);
}

// The stored value plus one; anything but a whole number starts again at 1.
qint64 next_joke_seed(const SettingsRecord& settings)
{
    const auto found = settings.find("supporters_joke_seed");
    if (found == settings.end() || !found->is_number_integer())
        return 1;
    if (found->is_number_unsigned() && found->get<quint64>() >= quint64(std::numeric_limits<qint64>::max()))
        return 1;
    const qint64 stored = found->get<qint64>();
    return stored == std::numeric_limits<qint64>::max() ? 1 : stored + 1;
}

// One step of the pass. The process is ending either way: a step that fails is logged and the
// pass goes on to what it still has to store and stop.
template <typename Step>
void run_step(const char* what, Step&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        main_window_close_log.exception(LogLevel::Error, QStringLiteral("Closing: %1 failed").arg(QLatin1String(what)), e);
    } catch (...) {
        main_window_close_log.error(QStringLiteral("Closing: %1 failed").arg(QLatin1String(what)));
    }
}

} // namespace

ClosePassCalls MainWindow::_close_pass_calls_with_defaults()
{
    ClosePassCalls calls = close_pass_calls;
    if (!calls.stop_title_translation_workers)
        calls.stop_title_translation_workers = [](int timeout_ms) {
            shutdown_title_translation_workers(timeout_ms);
            return still_running(_active_translation_workers());
        };
    if (!calls.stop_metadata_form_workers)
        calls.stop_metadata_form_workers = [](int timeout_ms) {
            shutdown_metadata_form_workers(timeout_ms);
            return still_running(_active_metadata_threads());
        };
    if (!calls.stop_donation_page_workers)
        calls.stop_donation_page_workers = [this](int timeout_ms) { return donate_page->shutdown_workers(timeout_ms); };
    if (!calls.store_reading_positions)
        calls.store_reading_positions = [this] { _persist_last_viewed_pages(); };
    if (!calls.save_project_notes)
        calls.save_project_notes = [this] { project_view->project_notes_panel->save_now(); };
    if (!calls.update_settings)
        calls.update_settings = [](const std::function<void(SettingsRecord&)>& change) {
            return velmoran::update_settings(change);
        };
    if (!calls.request_workspace_stop)
        calls.request_workspace_stop = [this] { project_view->request_workers_stop(); };
    if (!calls.terminate_tesseract_children)
        calls.terminate_tesseract_children = [] { return terminate_running_tesseract_children(); };
    if (!calls.stop_workspace)
        calls.stop_workspace = [this](int deadline_ms) {
            project_view->shutdown_workers(deadline_ms);
            return project_view->running_workers();
        };
    if (!calls.stop_citation_updates)
        calls.stop_citation_updates = [this](int deadline_ms) {
            citation_updater.shutdown_workers(deadline_ms);
            return citation_updater.running_threads();
        };
    if (!calls.clean_up_viewer)
        calls.clean_up_viewer = [this] { _release_pdf_viewer_for_exit(); };
    return calls;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Also a close request that arrives while the pass below waits: the pass runs once per process.
    if (_is_closing) {
        event->accept();
        return;
    }
    _is_closing = true;
    _closing_flag->store(true);
    _update_check->set_closing();
    _pending_deletions.clear();
    QElapsedTimer clock;
    clock.start();
    const ClosePassCalls calls = _close_pass_calls_with_defaults();

    // The probe uses nothing of the window; it ends with the other late threads.
    if (_startup_thread && _startup_thread->isRunning())
        hand_to_shutdown_list(QStringLiteral("start-up maintenance"), _startup_thread);

    run_step("stopping the title-translation workers", [&] {
        for (QThread* thread : calls.stop_title_translation_workers(TITLE_TRANSLATION_WAIT_MS))
            leave_running(QStringLiteral("title translation"), thread, TITLE_TRANSLATION_WAIT_MS);
    });
    run_step("stopping the metadata form workers", [&] {
        for (QThread* thread : calls.stop_metadata_form_workers(METADATA_FORM_WAIT_MS))
            leave_running(QStringLiteral("metadata form"), thread, METADATA_FORM_WAIT_MS);
    });
    if (donate_page) {
        run_step("stopping the donation page's fetch", [&] {
            if (!calls.stop_donation_page_workers(DONATION_PAGE_WAIT_MS))
                main_window_close_log.warning(QStringLiteral("The donation page's fetch was still running after %1 ms at close")
                                   .arg(DONATION_PAGE_WAIT_MS));
        });
    }

    // What must survive is stored before anything is waited for without a bound, so that a worker
    // that never stops costs time but never the reader's place, the notes or the settings.
    run_step("storing the reading positions", [&] { calls.store_reading_positions(); });
    run_step("saving the project notes", [&] { calls.save_project_notes(); });
    const bool full_screen = isFullScreen();
    const bool maximized = isMaximized();
    run_step("writing the settings", [&] {
        settings = calls.update_settings([&](SettingsRecord& record) {
            record["active_project_id"] = active_project_id ? SettingsRecord(*active_project_id) : SettingsRecord();
            record["main_window_maximized"] = maximized;
            // Full screen is not a size to come back to: the last normal placement stays.
            if (!full_screen) {
                record["main_window_geometry"] = saveGeometry().toHex().toStdString();
                if (_placement)
                    WindowPlacementManager().capture_into_settings(this, _placement->spec(), record);
            }
            record["supporters_joke_seed"] = next_joke_seed(record);
        });
    });

    run_step("stopping the workspace's workers", [&] {
        calls.request_workspace_stop();
        // A job blocked on a Tesseract child would reach its next cancellation point only when
        // that child ends on its own.
        const int ended = calls.terminate_tesseract_children();
        if (ended > 0)
            main_window_close_log.info(QStringLiteral("Closing: ended %1 running Tesseract process(es)").arg(ended));
        for (const auto& [kind, thread] : calls.stop_workspace(WORKSPACE_WAIT_MS))
            leave_running(QStringLiteral("workspace %1").arg(kind), thread, WORKSPACE_WAIT_MS);
    });
    run_step("shutting the semantic index builds down", [&] {
        if (!_coordinator().shutdown(SEMANTIC_BUILD_WAIT_MS))
            main_window_close_log.warning(QStringLiteral("A semantic index build thread was still running after %1 ms at close")
                               .arg(SEMANTIC_BUILD_WAIT_MS));
    });
    run_step("stopping the citation updates", [&] {
        for (QThread* thread : calls.stop_citation_updates(CITATION_UPDATE_WAIT_MS))
            leave_running(QStringLiteral("citation update"), thread, CITATION_UPDATE_WAIT_MS);
    });
    if (_pdf_viewer)
        run_step("releasing the viewer", [&] { calls.clean_up_viewer(); });

    main_window_close_log.info(QStringLiteral("Close pass done in %1 ms").arg(clock.elapsed()));
    event->accept();
    QMainWindow::closeEvent(event);
    Q_EMIT exit_requested();
}

} // namespace velmoran
