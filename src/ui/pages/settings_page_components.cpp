/*
 * Probes the OCR and semantic components, shows their state, starts their dialogs or the OCR
 * removal, and clears caches. A refresh request starts a background thread that probes both
 * components and emits the results; they are stored if their generation is still current, and then
 * written to the labels. Background threads hold the shared Lifeline instead of the page: they
 * take its mutex and test its page pointer before emitting, and the destructor clears that pointer
 * under the same mutex. _init_lifeline therefore has to run before a thread is started or the page
 * is destroyed. Cache clean-up takes the same route back, guarded by its own running flag.
 */
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_page_internal.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_processor.h"
#include "core/shutdown_list.h"
#include "ui/app_icon.h"
#include "ui/components/ocr_install_dialog.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/main_window.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

const Logger settings_page_components_log(QStringLiteral("ui.pages.settings_page"));

// Adds up the st_size of the files below an open folder, descending by recursion. It takes over
// dir_fd and closes it on both paths. An entry that cannot be read adds nothing, so the total can
// be low but the walk goes on. Example: a 100-byte file, a link to it and a subfolder with a
// 50-byte file give 100 + 100 + 50 = 250.
qint64 walk_size(int dir_fd)
{
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    // This is the stream's own descriptor, so it is not closed separately. Entries are looked up
    // relative to it, which avoids building path strings.
    const int fd = ::dirfd(dir);
    qint64 total = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Following "." would recurse into the same folder without end, and ".." would climb out
        // of the tree.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        // An entry can disappear between readdir and this call; it is then left out.
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            // A file link counts with its target; a folder link is not followed.
            struct stat target {};
            // Flags of 0 follow the link. A dangling link fails here and counts as nothing.
            if (::fstatat(fd, name, &target, 0) == 0 && S_ISREG(target.st_mode))
                total += target.st_size;
        } else if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was swapped for a link since the
            // fstatat above. Each level keeps its descriptor open until its subfolders are done.
            const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call closes child, so there is no close here.
            if (child >= 0)
                total += walk_size(child);
        }
    }
    ::closedir(dir);
    return total;
}

} // namespace

namespace settings_page_internal {

QString failure_text(const std::exception& e)
{
    // The pointer form of the cast gives null for other exception types instead of throwing.
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return error->message();
    return QString::fromLocal8Bit(e.what());
}

// A modal box over the page, themed, with one OK button.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& message)
{
    QMessageBox box(parent);
    box.setIcon(icon);
    box.setWindowTitle(title);
    // Messages can carry error text and paths; as plain text, a "<" in them is shown and not read
    // as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setStandardButtons(QMessageBox::Ok);
    apply_popup_theme_compat(&box);
    // exec runs a nested event loop, so timers and queued signals still arrive while the box is
    // up. Callers should have their state settled before they get here.
    box.exec();
}

} // namespace settings_page_internal

using settings_page_internal::failure_text;
using settings_page_internal::show_box;

// ---- Background threads ------------------------------------------------------------------------

void SettingsPage::_init_lifeline()
{
    // Shared ownership lets a thread that outlives the page still lock the mutex and find the page
    // gone.
    _lifeline = std::make_shared<Lifeline>();
    _lifeline->page = this;
}

// Waits for a thread that is in the middle of emitting; a thread that takes the lock later sees
// null and drops its result.
SettingsPage::~SettingsPage()
{
    std::lock_guard<std::mutex> lock(_lifeline->mutex);
    _lifeline->page = nullptr;
}

// Runs body on a detached thread that is registered for shutdown. The body must not use the page
// directly, since the page can be destroyed while it runs; what it needs is captured by value.
void SettingsPage::_start_background(const QString& name, std::function<void()> body)
{
    // Daemon threads: nothing waits for them while the program runs; after the event loop the
    // start sequence joins them within its budget and leaves one still busy to the process's end.
    std::shared_ptr<shutdown::Registration> registration = shutdown::register_thread(name);
    // Linux limits a thread name to 15 bytes plus the terminator and rejects a longer one
    // outright, hence the cut: "velmoran-component-status" becomes "velmoran-compon".
    std::thread thread([name, body = std::move(body), registration] {
        ::pthread_setname_np(::pthread_self(), name.left(15).toLocal8Bit().constData());
        error_handler::run_background_thread_body(body);
        registration->finish();
    });
    // Destroying a std::thread that is still joinable ends the program, so it is detached; waiting
    // for it goes through the registration.
    thread.detach();
}

// Gives 0 for a folder that is missing or cannot be opened, the same as for an empty one. The
// folder itself may be a link, as O_NOFOLLOW is used only for the levels below it.
qint64 SettingsPage::_folder_size(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : walk_size(fd);
}

// Uses binary units: one decimal from 1 GB up, whole megabytes below. 1610612736 gives "1.5 GB",
// while 1073741823, one byte short of a GB, gives "1024 MB". nearbyint rounds halves to even in
// the default mode, so 2621440 (2.5 MB) gives "2 MB" and 524288 (0.5 MB) gives "0 MB".
QString SettingsPage::_format_bytes(qint64 bytes)
{
    constexpr qint64 GB = 1073741824;
    constexpr qint64 MB = 1048576;
    if (bytes >= GB)
        return QString::number(double(bytes) / double(GB), 'f', 1) + QStringLiteral(" GB");
    return QString::number(qint64(std::nearbyint(double(bytes) / double(MB)))) + QStringLiteral(" MB");
}

// Returns a reference to the one shared factory so that a caller can replace it. It starts empty,
// and the status thread then builds a plain SemanticInstallManager.
SettingsPage::SemanticManagerFactory& SettingsPage::semantic_manager_factory()
{
    static SemanticManagerFactory factory;
    return factory;
}

// The clock used for the age of the cached status, also replaceable through the returned
// reference. It does not jump when the system time is changed.
std::function<double()>& SettingsPage::monotonic_seconds()
{
    static std::function<double()> clock = [] {
        // Started by the first reading, so values count from about zero; only differences between
        // two readings mean anything. 2500000000 ns reads as 2.5.
        static QElapsedTimer timer = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return double(timer.nsecsElapsed()) / 1e9;
    };
    return clock;
}

// ---- Component status --------------------------------------------------------------------------

void SettingsPage::request_component_status_refresh(bool force)
{
    // One refresh runs at a time. A forced request is remembered and leads to one more run after
    // this one, however many arrive meanwhile; an unforced one is dropped because a result is
    // already on its way.
    if (_status_refresh_running) {
        if (force)
            _status_refresh_pending = true;
        return;
    }
    // The cache is used only when both payloads are present and younger than the limit. A failed
    // probe is stored as a payload too, so it is not repeated before the limit unless forced.
    if (!force && _cached_ocr_payload && _cached_semantic_payload
        && monotonic_seconds()() - _status_last_refreshed < _status_cache_ttl_seconds) {
        _render_component_statuses();
        return;
    }
    // Set before the thread starts and cleared in _apply_component_status when the matching result
    // arrives.
    _status_refresh_running = true;
    ++_status_generation;
    // Only a label with nothing cached turns to the checking text; otherwise the last known values
    // stay visible during the probe.
    if (!_cached_ocr_payload)
        ocr_status_value->setText(i18n->t(QStringLiteral("checking_for_updates")));
    if (!_cached_semantic_payload)
        semantic_status_value->setText(i18n->t(QStringLiteral("checking_for_updates")));
    _start_status_thread(_status_generation);
}

// Probes both components on a worker and sends the payloads back tagged with generation. The
// lambda captures no page pointer and calls only static members of the page.
void SettingsPage::_start_status_thread(int generation)
{
    ++_status_threads_started;
    // Copied on the calling thread, so the worker does not read the replaceable shared factory.
    SemanticManagerFactory make_semantic = semantic_manager_factory();
    std::shared_ptr<Lifeline> lifeline = _lifeline;
    _start_background(QStringLiteral("velmoran-component-status"), [generation, make_semantic, lifeline] {
        SemanticComponentPayload semantic;
        try {
            // Built on the worker, which alone uses and destroys it.
            std::unique_ptr<SemanticInstallManager> manager =
                make_semantic ? make_semantic() : std::make_unique<SemanticInstallManager>();
            semantic.statuses = manager->probe_all();
            for (const SemanticModelStatus& status : semantic.statuses)
                semantic.disk_bytes += status.installed_bytes;
            // The disk figure is models plus search indexes: models of 300 and 200 bytes with 50
            // bytes of indexes give 550.
            semantic.disk_bytes += _folder_size(manager->paths().semantic_indexes_dir);
        } catch (const std::exception& e) {
            settings_page_components_log.exception(LogLevel::Error, QStringLiteral("Could not refresh semantic component status."), e);
            // Replaces the whole payload, so statuses gathered before the failure are not shown as
            // if complete. The renderer recognises the failure by the error text.
            semantic = SemanticComponentPayload{{}, 0, failure_text(e)};
        }
        OcrComponentPayload ocr;
        // A separate try block, so a semantic failure does not prevent the OCR probe.
        try {
            const std::shared_ptr<OCRInstallManager> manager = get_ocr_install_manager();
            ocr.status = manager->probe();
            ocr.disk_bytes = _folder_size(manager->paths().ocr_dir);
            const QDir models(manager->paths().ocr_models_dir);
            // Hidden and system entries count too, so a models folder holding nothing but a dot
            // file still offers removal.
            ocr.managed_exists = models.exists()
                && !models.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
        } catch (const std::exception& e) {
            settings_page_components_log.exception(LogLevel::Error, QStringLiteral("Could not refresh OCR component status."), e);
            // The missing status is what tells the renderer that the probe failed.
            ocr = OcrComponentPayload{std::nullopt, 0, false, failure_text(e)};
        }
        // The lock is held across the emit, so the page cannot be destroyed between the test and
        // the signal. A slot connected directly would run on this thread with the mutex held and
        // must not take it again.
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        if (lifeline->page)
            Q_EMIT lifeline->page->component_status_ready(generation, QVariant::fromValue(ocr),
                                                          QVariant::fromValue(semantic));
    });
}

void SettingsPage::_apply_component_status(int generation, const QVariant& ocr_payload,
                                           const QVariant& semantic_payload)
{
    // A result from an older run is ignored and leaves the running flag alone: with the generation
    // at 5, a result tagged 4 changes nothing.
    if (generation != _status_generation)
        return;
    // Has to be cleared before the follow-up request below, which would otherwise only mark itself
    // pending again.
    _status_refresh_running = false;
    // The cache's age counts from the arrival of the result, not from the start of the probe.
    _status_last_refreshed = monotonic_seconds()();
    // A variant holding another type becomes an empty cache entry, which shows as checking and
    // makes the next request probe again.
    _cached_ocr_payload = ocr_payload.canConvert<OcrComponentPayload>()
        ? std::optional(ocr_payload.value<OcrComponentPayload>())
        : std::nullopt;
    _cached_semantic_payload = semantic_payload.canConvert<SemanticComponentPayload>()
        ? std::optional(semantic_payload.value<SemanticComponentPayload>())
        : std::nullopt;
    _render_component_statuses();
    if (_status_refresh_pending) {
        // Cleared first, so that the follow-up run does not trigger another one when it ends.
        _status_refresh_pending = false;
        request_component_status_refresh(true);
    }
}

// Writes the cached payloads to the widgets without probing anything, so it can be repeated at
// will. Each component has three cases: nothing cached, probe failed, and probe succeeded.
void SettingsPage::_render_component_statuses()
{
    // OCR.
    if (!_cached_ocr_payload) {
        // The buttons and the error line keep their previous state here.
        ocr_status_value->setText(i18n->t(QStringLiteral("checking_for_updates")));
    } else if (!_cached_ocr_payload->status) {
        const QString& error = _cached_ocr_payload->error;
        ocr_status_value->setText(i18n->t(QStringLiteral("unknown")));
        ocr_error_value->setText(_tr(QStringLiteral("ocr_settings_last_error"), {{QStringLiteral("error"), error}}));
        ocr_error_value->setVisible(!error.isEmpty());
        // With the state unknown, installing stays available, while repair and removal, which
        // depend on a known state, are hidden.
        ocr_install_button->setVisible(true);
        ocr_repair_button->setVisible(false);
        ocr_remove_button->setVisible(false);
    } else {
        const OCRInstallStatus& status = *_cached_ocr_payload->status;
        const QString installed = QString::number(status.installed_models);
        const QString total = QString::number(status.total_models);
        // The order decides which text wins: a usable runtime is reported as ready whatever the
        // state says, then a conflict, then an unverified install, and only then the missing text
        // with its model counts.
        if (status.runtime) {
            ocr_status_value->setText(_tr(
                QStringLiteral("ocr_settings_ready"),
                {{QStringLiteral("version"), status.runtime->version},
                 {QStringLiteral("source"), i18n->t(QStringLiteral("ocr_runtime_source_") + status.runtime->source)},
                 {QStringLiteral("installed"), installed},
                 {QStringLiteral("total"), total},
                 {QStringLiteral("disk"), _format_bytes(_cached_ocr_payload->disk_bytes)}}));
        } else if (status.state == OCRInstallState::CONFLICT) {
            ocr_status_value->setText(i18n->t(QStringLiteral("ocr_settings_conflict")));
        } else if (const QString unverified = ocr_unverified_status_text(status); !unverified.isEmpty()) {
            ocr_status_value->setText(unverified);
        } else {
            ocr_status_value->setText(_tr(QStringLiteral("ocr_settings_missing"),
                                          {{QStringLiteral("installed"), installed}, {QStringLiteral("total"), total}}));
        }
        // Shown independently of the text chosen above, so a ready runtime can still carry its
        // last error.
        const QString error = status.last_error.value_or(QString());
        ocr_error_value->setText(_tr(QStringLiteral("ocr_settings_last_error"), {{QStringLiteral("error"), error}}));
        ocr_error_value->setVisible(!error.isEmpty());
        // Both buttons need ocr_install_offered. With a runtime only Repair shows; without one
        // Install shows, and REPAIR_REQUIRED adds Repair beside it.
        ocr_install_button->setVisible(!status.runtime && ocr_install_offered(status));
        ocr_repair_button->setVisible((status.runtime || status.state == OCRInstallState::REPAIR_REQUIRED)
                                      && ocr_install_offered(status));
        // Depends on the files in the models folder and not on the runtime, so models left without
        // a runtime can still be removed.
        ocr_remove_button->setVisible(_cached_ocr_payload->managed_exists);
    }

    // Semantic models.
    if (!_cached_semantic_payload) {
        semantic_status_value->setText(i18n->t(QStringLiteral("checking_for_updates")));
    } else if (!_cached_semantic_payload->error.isEmpty()) {
        semantic_status_value->setText(i18n->t(QStringLiteral("unknown")));
    } else {
        const auto& statuses = _cached_semantic_payload->statuses;
        // Only models in the READY state count as installed, whereas the disk figure includes the
        // bytes of every status. One ready model of three shows 1 and 3.
        const auto ready = std::count_if(statuses.begin(), statuses.end(), [](const SemanticModelStatus& s) {
            return s.state == SemanticInstallState::READY;
        });
        semantic_status_value->setText(_tr(QStringLiteral("semantic_settings_status"),
                                           {{QStringLiteral("installed"), QString::number(ready)},
                                            {QStringLiteral("total"), QString::number(statuses.size())},
                                            {QStringLiteral("disk"), _format_bytes(_cached_semantic_payload->disk_bytes)}}));
    }
}

// ---- OCR actions -------------------------------------------------------------------------------

void SettingsPage::_handle_ocr_install_clicked(bool repair)
{
    OCRInstallDialog* dialog = get_ocr_install_dialog(repair);
    if (!dialog)
        return;
    // The getter can return the same dialog again. Connecting only when the pointer changes keeps
    // a second click from adding a second connection, which would double each refresh and probe.
    if (dialog != _ocr_component_dialog) {
        _ocr_component_dialog = dialog;
        connect(dialog, &OCRInstallDialog::installed, this, [this] {
            request_component_status_refresh(true);
            // Resolving the runtime may hash it and run it to read its version.
            _announce_ocr_availability([] { return get_ocr_install_manager()->resolve_runtime().has_value(); });
        });
    }
    dialog->show();
    // Brings a dialog that is already open behind other windows to the front.
    dialog->raise();
    dialog->activateWindow();
}

// Removes the managed OCR payload after confirmation. The removal itself runs on the calling
// thread; the status refresh and the availability probe that follow run on background threads.
void SettingsPage::_handle_ocr_remove_clicked()
{
    {
        QMessageBox box(this);
        box.setIcon(QMessageBox::Warning);
        box.setWindowTitle(i18n->t(QStringLiteral("ocr_remove_title")));
        box.setTextFormat(Qt::PlainText);
        box.setText(i18n->t(QStringLiteral("ocr_remove_confirm")));
        QPushButton* remove = box.addButton(i18n->t(QStringLiteral("ocr_remove_button")), QMessageBox::DestructiveRole);
        QPushButton* cancel = box.addButton(i18n->t(QStringLiteral("cancel")), QMessageBox::RejectRole);
        // Enter and Escape both mean cancel, so a stray key press removes nothing.
        box.setDefaultButton(cancel);
        box.setEscapeButton(cancel);
        apply_popup_theme_compat(&box);
        box.exec();
        if (box.clickedButton() != remove)
            return;
    }
    try {
        // A removal would wait on the operation's lock; refusing keeps the window responsive.
        if (ocr_component_operation_active(get_ocr_install_manager()->paths()))
            throw OCRInstallError(ocr_install::LOCK_BUSY_MESSAGE);
        // An exception from here and the refusal above end in the same handler, so the user gets
        // one kind of box for both.
        get_ocr_install_manager()->remove_managed_payload();
    } catch (const std::exception& e) {
        show_box(this, QMessageBox::Warning, i18n->t(QStringLiteral("ocr_remove_title")), failure_text(e));
        // The disk may have changed even though the removal failed, so the state is probed again.
        request_component_status_refresh(true);
        return;
    }
    // Comes before the refresh and the probe, so that neither starts from a cached runtime that
    // has just been removed.
    reset_tesseract_runtime_cache();
    request_component_status_refresh(true);
    // A Tesseract on the search path still serves OCR after the managed runtime has gone, so the
    // workspace hears what the start-up probe would answer now; that probe runs a program.
    _announce_ocr_availability([] { return is_tesseract_available(); });
}

// Runs probe on a worker and reports the answer by signal. The probe must not touch the page's
// widgets; if it throws a standard exception, OCR is reported as unavailable.
void SettingsPage::_announce_ocr_availability(std::function<bool()> probe)
{
    std::shared_ptr<Lifeline> lifeline = _lifeline;
    _start_background(QStringLiteral("velmoran-ocr-probe"), [lifeline, probe = std::move(probe)] {
        bool available = false;
        try {
            available = probe();
        } catch (const std::exception& e) {
            settings_page_components_log.exception(LogLevel::Warning, QStringLiteral("OCR availability probe failed."), e);
        }
        // The same lock, test and emit as in the status thread; without a page the answer is
        // dropped.
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        if (lifeline->page)
            Q_EMIT lifeline->page->_ocr_availability_probed(available);
    });
}

// ---- Semantic models ---------------------------------------------------------------------------

void SettingsPage::_handle_semantic_manage_clicked()
{
    SemanticModelManagerDialog* dialog = get_semantic_model_manager_dialog();
    if (!dialog)
        return;
    if (dialog != _semantic_component_dialog) {
        // Connected once for each new dialog, so reopening the same one does not multiply the
        // refreshes.
        connect(dialog, &SemanticModelManagerDialog::state_changed, this,
                [this] { request_component_status_refresh(true); });
        _semantic_component_dialog = dialog;
    }
    // A reused dialog may show old data, so its content and its controls are brought up to date
    // before it appears.
    dialog->refresh();
    dialog->_sync_busy_controls();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// ---- Cache clean-up ----------------------------------------------------------------------------

void SettingsPage::_refresh_cache_usage()
{
    // Measured on the calling thread. On failure the label says the size is unknown instead of
    // keeping an outdated figure.
    try {
        const qint64 bytes = reclaimable_cache_bytes();
        cache_usage_value->setText(
            _tr(QStringLiteral("cache_reclaimable_size"), {{QStringLiteral("size"), _format_bytes(bytes)}}));
    } catch (const std::exception& e) {
        settings_page_components_log.exception(LogLevel::Error, QStringLiteral("Could not measure reclaimable cache data."), e);
        cache_usage_value->setText(i18n->t(QStringLiteral("cache_size_unknown")));
    }
}

void SettingsPage::_handle_clear_cache_clicked()
{
    // The flag stays set from the confirmation until the finished signal is handled, so a second
    // clean-up cannot start in between.
    if (_cache_cleanup_running)
        return;
    // Measured before asking, because the confirmation names the size. If measuring fails, nothing
    // is cleared.
    qint64 bytes = 0;
    try {
        bytes = reclaimable_cache_bytes();
    } catch (const std::exception& e) {
        show_box(this, QMessageBox::Critical, i18n->t(QStringLiteral("clear_cache_failed_title")),
                 _tr(QStringLiteral("clear_cache_failed_message"), {{QStringLiteral("error"), failure_text(e)}}));
        return;
    }
    {
        QMessageBox box(this);
        box.setIcon(QMessageBox::Question);
        box.setWindowTitle(i18n->t(QStringLiteral("clear_cache_confirm_title")));
        box.setTextFormat(Qt::PlainText);
        box.setText(i18n->t(QStringLiteral("clear_cache_confirm_message")));
        box.setInformativeText(
            _tr(QStringLiteral("clear_cache_confirm_detail"), {{QStringLiteral("size"), _format_bytes(bytes)}}));
        QPushButton* clear = box.addButton(i18n->t(QStringLiteral("clear_cache")), QMessageBox::AcceptRole);
        QPushButton* cancel = box.addButton(i18n->t(QStringLiteral("cancel")), QMessageBox::RejectRole);
        box.setDefaultButton(cancel);
        box.setEscapeButton(cancel);
        apply_popup_theme_compat(&box);
        box.exec();
        if (box.clickedButton() != clear)
            return;
    }
    // Set before the thread starts. Reset all also reads this flag and refuses to begin while a
    // clean-up runs.
    _cache_cleanup_running = true;
    clear_cache_button->setEnabled(false);
    clear_cache_button->setText(i18n->t(QStringLiteral("clearing_cache")));
    _run_cache_cleanup();
}

void SettingsPage::_run_cache_cleanup()
{
    std::shared_ptr<Lifeline> lifeline = _lifeline;
    _start_background(QStringLiteral("VelmoranCacheCleanup"), [lifeline] {
        CacheCleanupPayload payload;
        try {
            payload.result = clear_application_caches();
        } catch (const CacheCleanupBusyError&) {
            // A marker, not a text for the user: _handle_cache_cleanup_finished compares against
            // this exact word to choose its message, so both places must change together.
            payload.error = QStringLiteral("busy");
        } catch (const std::exception& e) {
            settings_page_components_log.exception(LogLevel::Error, QStringLiteral("Cache cleanup failed."), e);
            payload.error = failure_text(e);
        }
        // If the page has gone the outcome is dropped; the clean-up itself has already happened.
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        if (lifeline->page)
            Q_EMIT lifeline->page->cache_cleanup_finished(QVariant::fromValue(payload));
    });
}

void SettingsPage::_clear_viewer_caches()
{
    try {
        PDFViewer::clear_runtime_caches();
        // Null when the page is not inside a MainWindow; the step for the viewer panes is then
        // skipped.
        auto* window = qobject_cast<MainWindow*>(this->window());
        if (SplitPDFViewer* split = window ? window->split_pdf_viewer() : nullptr) {
            for (PDFViewer* pane : {split->primary_viewer, split->secondary_viewer})
                if (pane)
                    pane->clear_ocr_word_cache();
        }
    } catch (const std::exception& e) {
        // Logged only: the clean-up has already succeeded, and its result is still shown to the
        // user.
        settings_page_components_log.exception(LogLevel::Error, QStringLiteral("Could not clear PDF viewer runtime caches."), e);
    }
}

void SettingsPage::_handle_cache_cleanup_finished(const QVariant& value)
{
    // The flag and button are restored before any box opens, since show_box does not return until
    // the user closes it.
    _cache_cleanup_running = false;
    clear_cache_button->setEnabled(true);
    clear_cache_button->setText(i18n->t(QStringLiteral("clear_cache")));
    const CacheCleanupPayload payload = value.value<CacheCleanupPayload>();
    // A payload with neither an error nor a result also counts as a failure, so the result can be
    // read without a test further down.
    if (!payload.error.isEmpty() || !payload.result) {
        if (payload.error == QLatin1String("busy"))
            show_box(this, QMessageBox::Warning, i18n->t(QStringLiteral("clear_cache_busy_title")),
                     i18n->t(QStringLiteral("clear_cache_busy_message")));
        else
            show_box(this, QMessageBox::Warning, i18n->t(QStringLiteral("clear_cache_failed_title")),
                     _tr(QStringLiteral("clear_cache_failed_message"), {{QStringLiteral("error"), payload.error}}));
        _refresh_cache_usage();
        return;
    }
    // Runs only after a clean-up that gave a result; the usage label is then measured afresh,
    // before the box appears.
    _clear_viewer_caches();
    _refresh_cache_usage();
    const QString size = _format_bytes(payload.result->reclaimed_bytes);
    // Some entries may have failed while others were cleared, so this message gives both the
    // reclaimed size and the failures, one per line.
    if (!payload.result->failures.isEmpty())
        show_box(this, QMessageBox::Warning, i18n->t(QStringLiteral("clear_cache_partial_title")),
                 _tr(QStringLiteral("clear_cache_partial_message"),
                     {{QStringLiteral("size"), size}, {QStringLiteral("error"), payload.result->failures.join(QLatin1Char('\n'))}}));
    else
        show_box(this, QMessageBox::Information, i18n->t(QStringLiteral("clear_cache_complete_title")),
                 _tr(QStringLiteral("clear_cache_complete_message"), {{QStringLiteral("size"), size}}));
}

} // namespace velmoran
