// Whole-document OCR started from the workspace: the conversion thread with its progress dialog,
// and the shared OCR install dialog when no runtime answers.

#include "ui/pages/project_view.h"

#include "ui/background_job.h"

#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_processor.h"
#include "database/db_manager.h"
#include "ui/app_icon.h"
#include "ui/background_job.h"
#include "ui/components/ocr_install_dialog.h"
#include "ui/pages/project_view_workers.h"
#include "util/thread_priority.h"

#include <QPointer>
#include <QProgressDialog>
#include <QLabel>
#include <QTimer>

namespace velmoran {

namespace {

const Logger& project_view_ocr_log()
{
    static const Logger instance(QStringLiteral("ui.pages.project_view"));
    return instance;
}

// Whole-document OCR's fixed message for a run that the user cancelled.
const QString OCR_CANCELLED_MESSAGE = QStringLiteral("OCR cancelled.");
constexpr int OCR_OUTCOME_STATUS_MS = 4000;

// The status line of a run, in the current language: the conversion's own messages are English.
QString ocr_status_text(int current_page, int total_pages)
{
    if (total_pages <= 0)
        return tr_key("processing_ocr");
    return tr_key("processing_ocr") + QLatin1Char(' ') + tr_key("page_abbr") + QLatin1Char(' ')
           + QString::number(current_page) + QStringLiteral(" / ") + QString::number(total_pages);
}

} // namespace

// ---- The conversion's thread -----------------------------------------------------------------------

OCRProcessingThread::OCRProcessingThread(qint64 source_id, QObject* parent) : QThread(parent), _source_id(source_id)
{
}

void OCRProcessingThread::run()
{
    lower_current_thread_priority();
    try {
        const bool success = process_ocr(
            _source_id, [this](int current, int total) { Q_EMIT progress_changed(current, total); },
            [this] { return _cancelled.load() || isInterruptionRequested(); },
            [this](const QString& message) { Q_EMIT status_message(message); });
        // The message is kept per thread: it is read here, right after the run.
        Q_EMIT finished_with_result(_source_id, success, get_last_error().value_or(QString()));
    } catch (const std::exception& e) {
        project_view_ocr_log().exception(LogLevel::Error, QStringLiteral("OCR worker failed for source_id=%1").arg(_source_id), e);
        const auto* error = dynamic_cast<const Error*>(&e);
        Q_EMIT finished_with_result(_source_id, false, error ? error->message() : QString::fromLocal8Bit(e.what()));
    } catch (...) {
        project_view_ocr_log().error(QStringLiteral("OCR worker failed for source_id=%1").arg(_source_id));
        Q_EMIT finished_with_result(_source_id, false, QStringLiteral("OCR failed."));
    }
    try {
        DatabaseManager::close_current_thread();
    } catch (...) {
    }
}

// ---- Availability ----------------------------------------------------------------------------------

void ProjectView::set_tesseract_available(bool available)
{
    _tesseract_available = available;
    // Only the cards' OCR action follows the answer: the rows need no reload. A load still on
    // its way takes the flag when it is applied.
    for (SourceCardRecord& record : _all_sources)
        record.ocr_enabled = available;
    for (SourceCardRecord& record : _cards_to_build)
        record.ocr_enabled = available;
    _apply_filters();
}

// ---- Starting --------------------------------------------------------------------------------------

void ProjectView::_start_ocr_for_source(qint64 source_id)
{
    if (_shutdown_started)
        return;
    if (!_tesseract_available) {
        _pending_ocr_install_source_id = source_id;
        OCRInstallDialog* dialog = get_ocr_install_dialog();
        if (!_ocr_installer_connected) {
            connect(dialog, &OCRInstallDialog::installed, this, &ProjectView::_resume_pending_ocr_source);
            // The shared dialog may be rebuilt later; the next request connects to the new one.
            connect(dialog, &QObject::destroyed, this, [this] { _ocr_installer_connected = false; });
            _ocr_installer_connected = true;
        }
        if (!dialog->worker())
            dialog->start_install();
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
        return;
    }

    // Two runs over one source would write two searchable copies and repoint the source twice.
    if (_ocr_run_dialogs.contains(source_id)) {
        if (QProgressDialog* running = _ocr_run_dialogs.value(source_id)) {
            running->show();
            running->raise();
            running->activateWindow();
        }
        return;
    }

    auto* dialog = new QProgressDialog(this);
    dialog->setLabelText(tr_key("processing_ocr"));
    dialog->setCancelButtonText(tr_key("cancel"));
    dialog->setRange(0, 100);
    dialog->setProperty("disableWindowPlacementPersistence", true);
    apply_popup_theme_compat(dialog);
    dialog->setWindowTitle(tr_key("processing_ocr"));
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    // Busy until the first page reports: "p. 0 / 0" says nothing. Wide enough for its title and
    // a page count at any language, still well inside a 1366 px screen.
    dialog->setRange(0, 0);
    dialog->setValue(0);
    dialog->setMinimumWidth(440);
    dialog->setLabelText(tr_key("processing_ocr"));
    _ocr_progress_dialog = dialog;
    _ocr_run_dialogs.insert(source_id, dialog);

    auto* thread = new OCRProcessingThread(source_id);
    connect(thread, &OCRProcessingThread::progress_changed, this,
            [this, source_id](int current, int total) { _update_ocr_progress(source_id, current, total); });
    // The line is drawn from the page count, so a language switch during the run redraws it.
    const auto show_status = [this](int current, int total) {
        if (_shutdown_started)
            return;
        search_status_label->setProperty("ocrStatus", true);
        search_status_label->setProperty("ocrCurrentPage", current);
        search_status_label->setProperty("ocrTotalPages", total);
        _show_search_status_message(ocr_status_text(current, total));
    };
    connect(thread, &OCRProcessingThread::progress_changed, this, show_status);
    connect(&I18n::instance(), &I18n::language_changed, thread, [this, source_id, guarded = QPointer(dialog)] {
        if (_shutdown_started)
            return;
        if (search_status_label->property("ocrStatus").toBool())
            _show_search_status_message(ocr_status_text(search_status_label->property("ocrCurrentPage").toInt(),
                                                        search_status_label->property("ocrTotalPages").toInt()));
        if (guarded) {
            guarded->setWindowTitle(tr_key("processing_ocr"));
            guarded->setCancelButtonText(tr_key("cancel"));
            if (guarded->maximum() > 0)
                _update_ocr_progress(source_id, guarded->value(), guarded->maximum());
            else
                guarded->setLabelText(tr_key("processing_ocr"));
        }
    });
    show_status(0, 0);
    connect(thread, &OCRProcessingThread::finished_with_result, this, &ProjectView::_handle_ocr_finished);
    _track_thread(_ocr_threads, thread);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(dialog, &QProgressDialog::canceled, thread, &OCRProcessingThread::cancel);
    thread->start();
    dialog->show();
}

void ProjectView::_update_ocr_progress(qint64 source_id, int current_page, int total_pages)
{
    QProgressDialog* dialog = _ocr_run_dialogs.value(source_id);
    if (!dialog || total_pages <= 0)
        return;
    dialog->setMaximum(total_pages);
    dialog->setValue(current_page);
    dialog->setLabelText(tr_key("processing_ocr") + QLatin1Char('\n') + tr_key("page_abbr") + QLatin1Char(' ')
                         + QString::number(current_page) + QStringLiteral(" / ") + QString::number(total_pages));
}

// ---- The end of a run ------------------------------------------------------------------------------

void ProjectView::_handle_ocr_finished(qint64 source_id, bool success, const QString& message)
{
    if (QPointer<QProgressDialog> dialog = _ocr_run_dialogs.take(source_id)) {
        dialog->cancel();
        dialog->deleteLater();
        if (_ocr_progress_dialog == dialog)
            _ocr_progress_dialog.clear();
    }
    // A run stopped because the page shuts down is no failure the user should see.
    if (_shutdown_started)
        return;
    // The run's status line ends with its outcome and then goes, as the other statuses do: left
    // standing it would speak of a finished run, in the language it was started in.
    if (search_status_label->property("ocrStatus").toBool()) {
        search_status_label->setProperty("ocrStatus", false);
        const QString outcome = success ? (message.isEmpty() ? tr_key("ocr_complete_searchable") : message)
                                : message == OCR_CANCELLED_MESSAGE || message.isEmpty() ? QString()
                                                                                         : tr_key("ocr_failed");
        _show_search_status_message(outcome);
        if (!outcome.isEmpty()) {
            QTimer::singleShot(OCR_OUTCOME_STATUS_MS, this, [this, outcome] {
                if (search_status_label->text() == outcome)
                    _show_search_status_message(QString());
            });
        }
    }
    if (success) {
        refresh_sources();
        Q_EMIT library_changed();
        Q_EMIT ocr_finished(source_id, true);
        // A run that kept pages unread says how many; the source still offers OCR.
        if (message.isEmpty())
            _show_toast(tr_key("ocr_complete_searchable"), QStringLiteral("success"), 3000);
        else
            _show_toast(message, QStringLiteral("warning"), 5000);
        return;
    }
    if (message != OCR_CANCELLED_MESSAGE && !message.isEmpty())
        _show_toast(tr_key("ocr_failed") + QStringLiteral(": ") + message, QStringLiteral("warning"), 5000);
    refresh_sources();
    Q_EMIT ocr_finished(source_id, false);
}

// ---- After an installation ---------------------------------------------------------------------------

void ProjectView::_resume_pending_ocr_source()
{
    const std::optional<qint64> pending = std::exchange(_pending_ocr_install_source_id, std::nullopt);
    // The probe runs the program, which may take its whole bound to answer.
    run_background_job(this, QStringLiteral("ocr availability"), [this, pending](const std::atomic<bool>&) -> GuiStep {
        const bool available = is_tesseract_available();
        return [this, pending, available] {
            set_tesseract_available(available);
            Q_EMIT ocr_availability_changed(available);
            if (!available) {
                _show_toast(tr_key("ocr_install_health_failed"), QStringLiteral("warning"), 5000);
                return;
            }
            if (pending)
                QTimer::singleShot(0, this, [this, id = *pending] { _start_ocr_for_source(id); });
        };
    });
}

} // namespace velmoran
