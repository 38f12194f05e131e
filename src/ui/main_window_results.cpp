// What the viewer shows beyond a plain opening: a scanned source after its OCR run, a pair of
// sources side by side, and semantic results with their passage selected.

#include "ui/main_window.h"

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/pages/project_view.h"
#include "util/text.h"

#include <QFileInfo>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

namespace velmoran {

namespace {

const Logger main_window_results_log(QStringLiteral("ui.main_window.results"));

constexpr int UNREADABLE_TOAST_MS = 5000;
constexpr int NO_SECOND_SOURCE_TOAST_MS = 3000;
constexpr int FOCUS_FAILED_TOAST_MS = 4200;

std::optional<SourceRecord> load_source(qint64 source_id)
{
    try {
        return LibraryManager::get_source(source_id);
    } catch (const std::exception& e) {
        main_window_results_log.exception(LogLevel::Warning, QStringLiteral("Reading a source for the split view failed."), e);
        return std::nullopt;
    }
}

bool pane_shows(const PDFViewer* pane, qint64 source_id, qint64 project_id)
{
    return pane && pane->has_loaded_pdf() && pane->get_source_id() == std::optional<int>(int(source_id))
           && pane->get_project_id() == std::optional<int>(int(project_id));
}

} // namespace

// ---- After an OCR run --------------------------------------------------------------------------

// The run's outcome does not matter here: whatever it left, the source opens as it now is.
void MainWindow::_handle_project_ocr_finished(qint64 source_id, bool /*success*/)
{
    if (_pending_auto_ocr_source_id != source_id)
        return;
    _pending_auto_ocr_source_id.reset();
    if (!active_project_id)
        return;
    QTimer::singleShot(0, this, [this, source_id] { _reopen_after_ocr(source_id); });
}

bool MainWindow::_linked_to_active_project(qint64 source_id) const
{
    if (!active_project_id)
        return false;
    try {
        return LibraryManager::get_project_source(*active_project_id, source_id).has_value();
    } catch (const std::exception& e) {
        main_window_results_log.exception(LogLevel::Warning, QStringLiteral("Reading a source's link before reopening it failed."), e);
        return false;
    }
}

void MainWindow::_reopen_after_ocr(qint64 source_id)
{
    if (_is_closing)
        return;
    // The run may outlive the project it was asked for (another one is shown now, or the source
    // was removed from it). Opened outside a project of its own, the source would have no reading
    // position, annotations or citations; the user opens it again where it belongs.
    if (!_linked_to_active_project(source_id)) {
        if (_pending_semantic_open_target && _pending_semantic_open_target->source_id == source_id)
            _pending_semantic_open_target.reset();
        return;
    }
    // Whatever the run's end, the file opens as it now is, past the gate: another pass would only
    // start another run, and a scan whose OCR keeps failing, or keeps a page unread, could never
    // be read. After a failure the source stays marked, so the next opening offers OCR again;
    // a run that kept pages unread has said which, and its file is converted again only on request.
    std::optional<SemanticOpenTarget> target;
    if (_pending_semantic_open_target && _pending_semantic_open_target->source_id == source_id)
        target = std::exchange(_pending_semantic_open_target, std::nullopt);
    _open_pdf_source_checked(source_id, true, false, [this, target](PDFViewer* shown) {
        if (!target)
            return;
        // After the restored page's scroll, which the opening queued, so the passage's page wins.
        QPointer<PDFViewer> pane(shown);
        QTimer::singleShot(0, this, [pane, target = *target] {
            if (pane && pane_shows(pane, target.source_id, target.project_id))
                pane->focus_passage(target);
        });
    });
}

// ---- Side by side -------------------------------------------------------------------------------

void MainWindow::_open_side_by_side_source(qint64 source_id)
{
    if (!active_project_id)
        return;
    const qint64 project_id = *active_project_id;
    _persist_last_viewed_pages();

    const std::optional<SourceRecord> first = load_source(source_id);
    if (!first)
        return;
    if (first->unreadable) {
        _show_toast(tr_key("unreadable_pdf_open"), QStringLiteral("warning"), UNREADABLE_TOAST_MS);
        return;
    }
    const QString first_path = text::strip(first->file_path);
    if (first_path.isEmpty()) {
        QToolTip::hideText();
        return;
    }

    const std::optional<qint64> second_id = _prompt_side_by_side_source(source_id, source_id);
    // The dialog ran an event loop: the project may have been switched or the window closed.
    if (!second_id || _is_closing || active_project_id != project_id)
        return;

    _ensure_pdf_services();
    // Loading scrolls the panes; those moves are not the reader's.
    _opening_source_id = source_id;
    try {
        _pdf_viewer->load_pdf(first_path, int(source_id), int(project_id));
        _restore_last_viewed_page_for_viewer(_pdf_viewer->primary_viewer, project_id, source_id);
    } catch (const std::exception& e) {
        main_window_results_log.exception(LogLevel::Warning, QStringLiteral("Opening the first source of a pair failed."), e);
        _opening_source_id.reset();
        return;
    }
    _opening_source_id.reset();

    // From here on a refusal keeps the first source loaded and the page the user is on.
    const std::optional<SourceRecord> second = load_source(*second_id);
    if (!second)
        return;
    if (second->unreadable) {
        _show_toast(tr_key("unreadable_pdf_open"), QStringLiteral("warning"), UNREADABLE_TOAST_MS);
        return;
    }
    const QString second_path = text::strip(second->file_path);
    if (second_path.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    _opening_source_id = *second_id;
    try {
        _pdf_viewer->open_second_viewer(second_path, int(*second_id), int(project_id));
    } catch (const std::exception& e) {
        // The right pane could not read its link or annotations; it is hidden again already.
        main_window_results_log.exception(LogLevel::Warning, QStringLiteral("Opening the second source of a pair failed."), e);
        _opening_source_id.reset();
        _show_toast(tr_key("unreadable_pdf_open"), QStringLiteral("warning"), UNREADABLE_TOAST_MS);
        return;
    }
    _restore_last_viewed_page_for_viewer(_pdf_viewer->secondary_viewer, project_id, *second_id);
    _opening_source_id.reset();
    _content_stack->setCurrentWidget(_pdf_viewer);
    _update_sidebar_nav_state();
}

std::optional<qint64> MainWindow::_prompt_side_by_side_source(std::optional<qint64> preferred, qint64 exclude)
{
    if (!active_project_id)
        return std::nullopt;
    std::vector<ProjectSourceRecord> sources;
    try {
        sources = LibraryManager::get_project_sources(*active_project_id, std::nullopt);
    } catch (const std::exception& e) {
        main_window_results_log.exception(LogLevel::Warning, QStringLiteral("Listing the sources for the split view failed."), e);
        return std::nullopt;
    }
    QList<SideBySideSourceDialog::Choice> choices;
    for (const ProjectSourceRecord& record : sources) {
        const SourceRecord& source = record.source;
        const QString path = text::strip(source.file_path);
        if (source.id <= 0 || path.isEmpty() || source.unreadable || source.id == exclude)
            continue;
        QString label = text::strip(source.title.value_or(QString()));
        if (label.isEmpty())
            label = QFileInfo(path).fileName();
        choices.append({label, source.id});
    }
    if (choices.isEmpty()) {
        _show_toast(tr_key("no_second_readable_source"), QStringLiteral("warning"), NO_SECOND_SOURCE_TOAST_MS);
        return std::nullopt;
    }
    SideBySideSourceDialog dialog(choices, preferred, this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selected_source_id();
}

// ---- Semantic results ---------------------------------------------------------------------------

void MainWindow::_open_semantic_result(const SemanticOpenTarget& target)
{
    if (target.project_id <= 0 || target.source_id <= 0)
        return;
    if (active_project_id != target.project_id)
        _activate_project(QVariant::fromValue<qint64>(target.project_id));

    _pending_semantic_open_target = target;
    // Once the source is shown; until then the target waits, also for an OCR run that reopens the
    // source, or for the next result.
    _open_pdf_source_checked(target.source_id, false, true, [this, target](PDFViewer* pane) {
        if (_pending_semantic_open_target != target || !pane_shows(pane, target.source_id, target.project_id))
            return;
        _pending_semantic_open_target.reset();
        pane->focus_passage(target);
    });

    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();

    _ensure_pdf_services();
}

void MainWindow::_handle_semantic_passage_focus_failed(int page)
{
    const QString pattern = tr_key("semantic_pdf_focus_failed");
    const QString number = QString::number(std::max(0, page) + 1);
    _show_toast(text::format_named(pattern, {{QStringLiteral("page"), number}}).value_or(pattern),
                QStringLiteral("warning"), FOCUS_FAILED_TOAST_MS);
}

} // namespace velmoran
