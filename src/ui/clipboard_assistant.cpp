/*
 * Turns a passage copied in the PDF viewer into a stored citation and puts the citation text on
 * the clipboard. A copy whose source file exists waits in a queue and passes through page
 * detection on a pool thread, then a prompt if the result is not certain enough, then the store
 * worker, whose answer returns to the GUI thread. The active copy is the lock of this sequence: it
 * is set when detection starts and released in _finish_active_copy, so one queued copy at a time
 * is detected or asked about. A copy without its file skips the queue and the prompt.
 */
#include "ui/clipboard_assistant.h"

#include "core/i18n.h"
#include "core/log.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "ui/background_job.h"
#include "ui/clipboard_assistant_host.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/toast_notification.h"
#include "ui/pdf_viewer_interface.h"
#include "util/text.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMimeData>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace velmoran {

namespace {

const Logger clipboard_assistant_log(QStringLiteral("ui.clipboard_assistant"));

// Carries the detection result on the dialog itself, from _show_page_prompt to
// _on_prompt_finished.
const char* const PENDING_RESOLUTION_PROPERTY = "pendingResolution";

bool names_existing_file(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// The int of a numeric label, the text of any other.
QVariant locator_value(const PageLocator& locator)
{
    if (const std::optional<int> number = locator.numeric_value())
        return *number;
    return locator.value;
}

// Remembers in the source's profile the page the user typed for a copy, or that the user gave
// none; the page to store: the confirmed locator's, or the typed one as given when remembering
// failed. Opens the file, so not on the GUI thread.
QVariant remember_page_answer(const PendingCitationCopy& pending, const std::optional<PageLocator>& typed,
                              const PageNumberResolution& resolution)
{
    if (typed) {
        // Set before the file is opened, so a failure below still returns what the user typed.
        QVariant page = locator_value(*typed);
        try {
            const DetectionDocument document(pending.source_path);
            PageNumberResolver resolver(document.get(), pending.source_id);
            page = locator_value(resolver.confirm_locator(pending.page_index, *typed, resolution));
        } catch (const std::exception& e) {
            clipboard_assistant_log.exception(LogLevel::Warning, QStringLiteral("Could not persist the confirmed printed-page locator."), e);
        }
        return page;
    }
    try {
        // Declining needs the open document and its resolver too. The empty value returned
        // afterwards means the copy is stored without a page.
        const DetectionDocument document(pending.source_path);
        PageNumberResolver resolver(document.get(), pending.source_id);
        resolver.decline_confirmation(resolution);
    } catch (const std::exception& e) {
        clipboard_assistant_log.exception(LogLevel::Warning, QStringLiteral("Could not remember the declined page-locator prompt."), e);
    }
    return {};
}

} // namespace

// The cast yields null when the window does not implement the host interface, so each later use of
// _host_services tests it first. The toast is created before the early return because stores
// report through it even without a viewer.
ClipboardAssistant::ClipboardAssistant(QWidget* main_window)
    : QObject(main_window), _host(main_window), _host_services(dynamic_cast<ClipboardAssistantHost*>(main_window))
{
    _toast = new ToastNotification(main_window);
    SplitPdfViewerInterface* viewer = _host_services ? _host_services->pdf_viewer() : nullptr;
    if (!viewer)
        return;
    // The two viewer signals carry the same arguments and differ here just in the paraphrase flag
    // passed on.
    connect(viewer, &SplitPdfViewerInterface::copy_event, this,
            [this](const QString& text, int page, qint64 source_id, qint64 project_id, int last_page) {
                on_copy_event(text, page, source_id, project_id, false, last_page);
            });
    connect(viewer, &SplitPdfViewerInterface::copy_event_paraphrase, this,
            [this](const QString& text, int page, qint64 source_id, qint64 project_id, int last_page) {
                on_copy_event(text, page, source_id, project_id, true, last_page);
            });
}

ClipboardAssistant::~ClipboardAssistant() = default;

QString ClipboardAssistant::_t(const char* key) const
{
    return I18n::instance().t(QString::fromLatin1(key));
}

std::shared_ptr<LoggingConnection> ClipboardAssistant::_db()
{
    // Taken once; a connection closed meanwhile (the exit path closes them all) is replaced.
    if (!_connection || _connection->is_closed())
        _connection = DatabaseManager::connect();
    return _connection;
}

// ---- Receiving copies ------------------------------------------------------------------------

void ClipboardAssistant::on_copy_event(const QString& copied_text, int page_index, qint64 source_id,
                                       qint64 project_id, bool is_paraphrase, std::optional<int> last_page_index)
{
    // Negative page indexes are raised to 0, and the last page never precedes the first: page 4
    // with last page 6 keeps 6, while page 4 with last page 2, or with none, gives 4.
    PendingCitationCopy pending{copied_text, std::max(0, page_index), source_id, project_id, is_paraphrase, {}};
    pending.last_page_index = std::max(pending.page_index, last_page_index.value_or(pending.page_index));
    try {
        // A missing row or a failed query leaves source_path empty. The file test below then fails
        // and the copy takes the route without a file, so it is not lost.
        const std::optional<Row> source =
            _db()->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source_id}).fetchone();
        if (source)
            pending.source_path = text::strip(source->value(0).toString());
    } catch (const std::exception& e) {
        clipboard_assistant_log.exception(LogLevel::Warning, QStringLiteral("Could not read the copied source's file path."), e);
    }

    if (names_existing_file(pending.source_path)) {
        _queue.push_back(pending);
        // Starts at once when the queue is idle; otherwise the call returns and the copy waits its
        // turn.
        _start_next_detection();
        return;
    }
    // The library file is gone: no queue, no worker; the viewer's own document is all there is.
    const QVariant page = _detect_page_without_file(pending);
    _persist_copy_event(pending, page);
}

// Runs synchronously in the caller. The page is the return value, while the last page's label is
// written into `pending`, which the caller stores right after. An empty result means there is no
// open pane or document, or detection failed.
QVariant ClipboardAssistant::_detect_page_without_file(PendingCitationCopy& pending)
{
    SplitPdfViewerInterface* viewer = _host_services ? _host_services->pdf_viewer() : nullptr;
    PdfViewerPaneInterface* pane = viewer ? viewer->get_viewer_for_source(pending.source_id) : nullptr;
    const pdf::PdfDocument* document = pane ? pane->get_pdf_document() : nullptr;
    if (!document)
        return {};
    QVariant page;
    try {
        page = detect_real_page(*document, pending.page_index, pending.source_id);
    } catch (const std::exception& e) {
        clipboard_assistant_log.exception(LogLevel::Error, QStringLiteral("Printed-page detection failed on the viewer's document."), e);
        return {};
    }
    // A passage on a single page needs no second label. A failure here is logged and leaves the
    // first page's result intact.
    if (pending.last_page_index > pending.page_index) {
        try {
            PageNumberResolver resolver(*document, pending.source_id);
            pending.last_page_label = detect_last_page_label(resolver, pending);
        } catch (const std::exception& e) {
            clipboard_assistant_log.exception(LogLevel::Warning, QStringLiteral("The last page of a passage could not be detected."), e);
        }
    }
    return page;
}

// ---- The queue -------------------------------------------------------------------------------

void ClipboardAssistant::_schedule_next_detection()
{
    // The zero timer waits for the next turn of the event loop, so the current handler returns
    // first and a run of queued copies with missing files does not nest calls.
    QTimer::singleShot(0, this, &ClipboardAssistant::_start_next_detection);
}

void ClipboardAssistant::_start_next_detection()
{
    // Calling this at any time is harmless: it does nothing while a copy is active, a prompt is
    // open or the queue is empty.
    if (_active || _dialog || _queue.empty())
        return;
    PendingCitationCopy next = _queue.front();
    _queue.pop_front();
    // Tested again because the file can disappear while the copy waits. Such a copy is stored
    // without a page and the queue moves on.
    if (!names_existing_file(next.source_path)) {
        _persist_copy_event(next, {});
        _schedule_next_detection();
        return;
    }

    // Set before the task starts, because _on_detection_finished drops any result that does not
    // match the active copy.
    _active = next;
    _task = PageDetectionSignals::create();
    // Connected before the task is handed to the pool, so a quick result cannot be emitted before
    // anyone listens.
    connect(_task.get(), &PageDetectionSignals::finished, this, &ClipboardAssistant::_on_detection_finished);
    QThreadPool::globalInstance()->start(new PageDetectionTask(next, _task));
}

void ClipboardAssistant::_on_detection_finished(const PendingCitationCopy& pending,
                                                const std::optional<PageNumberResolution>& resolution,
                                                const QString& error, const std::optional<PageLocator>& last_page_label)
{
    // Compared by value: a result that arrives after its copy was finished must not touch the one
    // now active.
    if (!_active || !(*_active == pending))
        return;
    _task.reset();
    // Whatever the prompt makes of the first page, the last one keeps the label found for it.
    _active->last_page_label = last_page_label;

    PageNumberResolution result;
    if (resolution) {
        // Without a resolution, the confidence of 0 and the provenance record whether detection
        // found nothing or failed with an error text.
        result = *resolution;
    } else {
        result.confidence = 0.0;
        result.provenance = error.isEmpty() ? PageNumberProvenance::None : PageNumberProvenance::WorkerFailed;
    }

    // A certain page is stored without asking.
    if (result.is_high_confidence()) {
        _finish_active_copy(result.resolved_value());
        return;
    }
    // A declined provenance stores the copy without a page and opens no prompt.
    if (result.provenance == PageNumberProvenance::UserDeclined) {
        _finish_active_copy({});
        return;
    }
    _show_page_prompt(result);
}

// ---- The prompt ------------------------------------------------------------------------------

void ClipboardAssistant::_show_page_prompt(const PageNumberResolution& resolution)
{
    // Copied by value, because the lambda below can run at any time while the prompt is open.
    const PendingCitationCopy pending = *_active;
    auto* dialog = new PageNumberDialog(pending.page_index, _host, resolution.resolved_value());
    dialog->setProperty(PENDING_RESOLUTION_PROPERTY, QVariant::fromValue(resolution));
    connect(dialog, &PageNumberDialog::go_to_page_requested, this,
            [this, pending](int) { _go_to_copied_page(pending); });
    connect(dialog, &QDialog::finished, this, &ClipboardAssistant::_on_prompt_finished);
    // Remembered before the dialog is shown, since _on_prompt_finished gives up when this pointer
    // is empty.
    _dialog = dialog;
    // Not modal, so the user can look at the page in the viewer while answering. Further copies
    // made meanwhile join the queue.
    dialog->setModal(false);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ClipboardAssistant::_on_prompt_finished(int result)
{
    PageNumberDialog* dialog = _dialog.data();
    if (!dialog || !_active)
        return;
    // Clearing the pointer does not release the queue: the active copy still blocks
    // _start_next_detection until the answer has been written.
    _dialog.clear();
    const PendingCitationCopy pending = *_active;
    // Any result other than Accepted gives no locator, which remember_page_answer treats as a
    // declined prompt.
    const std::optional<PageLocator> typed =
        result == QDialog::Accepted ? dialog->page_locator() : std::optional<PageLocator>();
    const PageNumberResolution resolution =
        dialog->property(PENDING_RESOLUTION_PROPERTY).value<PageNumberResolution>();

    // Deletion is deferred because the dialog is still emitting its finished signal. The locator
    // and the resolution were copied out above.
    dialog->deleteLater();

    // Opening the file (hashing all of it when the source has no stored digest) and writing the
    // profile wait on the disk: a worker does both with its own handle and connection. The copy
    // stays active meanwhile, so no detection writes the same profile, and it is stored when the
    // answer is remembered.
    run_background_job(this, QStringLiteral("page answer"),
                       [this, pending, typed, resolution](const std::atomic<bool>&) -> GuiStep {
                           // The worker uses just the copied values; `this` is touched in the
                           // returned step, which run_background_job skips once the assistant is
                           // gone.
                           const QVariant page = remember_page_answer(pending, typed, resolution);
                           // The thread ends with this job, so the connection it opened is closed
                           // here, on the thread that used it.
                           DatabaseManager::close_current_thread();
                           return [this, pending, page] {
                               // Checked again on the GUI thread, so the page cannot be given to a
                               // different copy.
                               if (_active && *_active == pending)
                                   _finish_active_copy(page);
                           };
                       });
}

void ClipboardAssistant::_finish_active_copy(const QVariant& page)
{
    if (!_active)
        return;
    // Taken out before the reset, which destroys the original. The copy is handed to the store
    // worker before the next detection is scheduled, so queued copies reach the store in queue
    // order.
    const PendingCitationCopy pending = *_active;
    _active.reset();
    _task.reset();
    _persist_copy_event(pending, page);
    _schedule_next_detection();
}

// ---- Going to the copied page ----------------------------------------------------------------

void ClipboardAssistant::_go_to_copied_page(const PendingCitationCopy& pending)
{
    SemanticOpenTarget target;
    target.project_id = pending.project_id;
    target.source_id = pending.source_id;
    target.page_number = std::max(0, pending.page_index);
    target.passage = text::strip(pending.copied_text);

    // A host that can open a search result itself takes over completely; the steps below are for
    // hosts that cannot.
    if (_host_services && _host_services->offers_open_semantic_result()) {
        _host_services->_open_semantic_result(target);
        return;
    }
    // Captures the target by value because it may run a second time from the timer, after this
    // method has returned. It returns false when no pane shows the source.
    const auto focus_pane = [this, target]() {
        SplitPdfViewerInterface* viewer = _host_services ? _host_services->pdf_viewer() : nullptr;
        PdfViewerPaneInterface* pane = viewer ? viewer->get_viewer_for_source(target.source_id) : nullptr;
        if (!pane)
            return false;
        // Scrolling first: a pane that cannot focus the passage (or refuses this one) still
        // shows the copied page, and one that can selects the passage on that page.
        pane->scroll_to_page(target.page_number);
        if (!target.passage.isEmpty())
            pane->focus_passage(target);
        return true;
    };
    if (focus_pane())
        return;
    // Opens the source and tries once more on the next turn of the event loop. If there is still
    // no pane by then, nothing further happens.
    if (_host_services && _host_services->offers_open_pdf_source()) {
        _host_services->_open_pdf_source(target.source_id, false);
        QTimer::singleShot(0, this, [focus_pane] { focus_pane(); });
    }
}

// ---- Storing ---------------------------------------------------------------------------------

void ClipboardAssistant::_persist_copy_event(const PendingCitationCopy& pending, const QVariant& page)
{
    // Counts stores handed over but not yet answered; _on_copy_stored takes each one off again,
    // whether it succeeded or failed.
    ++_stores_pending;
    // On the store worker, behind every copy and deletion handed over before it. Copies already
    // made are stored even when the window (and this assistant) is gone by then.
    citation_store::submit(this, [this, pending, page](const std::shared_ptr<LoggingConnection>& connection) {
        // Stays empty when storing throws, which is how _on_copy_stored recognises a failure. The
        // step is returned either way, so the user gets a message in both cases.
        std::optional<StoredCitationCopy> stored;
        try {
            stored = store_citation_copy(connection, pending, LocatorInput(page));
        } catch (const std::exception& e) {
            clipboard_assistant_log.exception(LogLevel::Error,
                                              QStringLiteral("Clipboard assistant failed while processing copy event."), e);
        }
        return citation_store::Answer([this, pending, stored] { _on_copy_stored(pending, stored); });
    });
}

void ClipboardAssistant::_on_copy_stored(const PendingCitationCopy& pending, const std::optional<StoredCitationCopy>& stored)
{
    _stores_pending = std::max(0, _stores_pending - 1);
    // A failed store shows an error and leaves the clipboard as it was.
    if (!stored) {
        _toast->show_message(_t("citation_save_failed") + QStringLiteral(": ") + _t("citation_save_failed_detail"),
                             3000, QStringLiteral("error"));
        return;
    }

    // When no citation was stored, the passage goes to the clipboard as copied, and citation_added
    // is not emitted.
    if (stored->outcome != StoredCitationCopy::Outcome::Stored) {
        _copy_to_clipboard_safe(pending.copied_text);
        _toast->show_message(_t("metadata_incomplete") + QStringLiteral(": ") + _t("edit_metadata"), 3000,
                             QStringLiteral("warning"));
        return;
    }

    _copy_to_clipboard_safe(stored->clipboard_text, stored->clipboard_html);
    Q_EMIT citation_added(pending.project_id, pending.source_id, stored->citation_id);
    // Tested before the style, so a paraphrase in the CHICAGO18NB style gets the paraphrase
    // message and not the note help.
    if (pending.is_paraphrase) {
        _toast->show_message(_t("citation_copied_for_paraphrase") + QStringLiteral(": ") + stored->active_citation,
                             3000, QStringLiteral("warning"));
    } else if (stored->style_code == QStringLiteral("CHICAGO18NB")) {
        _toast->show_message(_t("citation_added") + QStringLiteral(": ") + stored->active_marker + QStringLiteral(". ")
                                 + _t("chicago_note_copy_help"),
                             3000, QStringLiteral("success"));
    } else {
        _toast->show_message(_t("citation_added") + QStringLiteral(": ") + stored->active_citation, 3000,
                             QStringLiteral("success"));
    }
}

// ---- The clipboard ---------------------------------------------------------------------------

void ClipboardAssistant::_copy_to_clipboard_safe(const QString& value, const QString& rich_value)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Both forms go into one object, so a program that takes only plain text still finds the text.
    // An empty rich value goes straight to the plain copy below, and so does an exception.
    if (!rich_value.isEmpty()) {
        try {
            auto* data = new QMimeData;
            data->setText(value);
            data->setHtml(rich_value);
            // The clipboard takes ownership of the data object, so it is not deleted here.
            clipboard->setMimeData(data);
            return;
        } catch (const std::exception& e) {
            clipboard_assistant_log.exception(LogLevel::Warning, QStringLiteral("Qt rich clipboard copy failed."), e);
        }
    }
    // Qt's clipboard is the only path here: the toolkit already speaks each platform's own one.
    try {
        clipboard->setText(value);
    } catch (const std::exception& e) {
        clipboard_assistant_log.exception(LogLevel::Warning, QStringLiteral("Qt clipboard fallback failed."), e);
    }
}

} // namespace velmoran
