#include "ui/main_window.h"

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "core/ocr_processor.h"
#include "ui/background_job.h"
#include "ui/clipboard_assistant.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/search_field.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/pages/project_view.h"
#include "ui/pages/welcome_page.h"
#include "util/text.h"

#include <QLineEdit>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace velmoran {

namespace {

const Logger main_window_viewer_log(QStringLiteral("ui.main_window.viewer"));

// Scrolling reports every page it passes; one write per (project, source) once it settles.
constexpr int READING_POSITION_FLUSH_MS = 450;
constexpr int VIEWER_UNREADABLE_TOAST_MS = 5000;
constexpr int OCR_FIRST_TOAST_MS = 3500;

// The link of a source in a project, or none; a failed read counts as none.
std::optional<ProjectLinkRecord> project_link(qint64 project_id, qint64 source_id)
{
    try {
        return LibraryManager::get_project_source(project_id, source_id);
    } catch (const std::exception& e) {
        main_window_viewer_log.exception(LogLevel::Warning, QStringLiteral("Reading a project link failed."), e);
        return std::nullopt;
    }
}

// The page the pane stands on; a page number still being typed (the field has focus) wins, as it
// is what the user last asked for.
int pane_page_to_store(const PDFViewer* pane)
{
    int page = pane->get_current_page();
    if (pane->page_input && pane->page_input->hasFocus()) {
        bool ok = false;
        const int typed = text::strip(pane->page_input->text()).toInt(&ok);
        if (ok) {
            const int candidate = std::max(0, typed - 1);
            if (candidate < pane->page_count)
                page = candidate;
        }
    }
    return std::max(0, page);
}

} // namespace

SplitPdfViewerInterface* MainWindow::pdf_viewer() const
{
    return _pdf_viewer;
}

bool MainWindow::pdf_viewer_is_current() const
{
    return _pdf_viewer && _content_stack->currentWidget() == _pdf_viewer;
}

void MainWindow::_ensure_pdf_viewer()
{
    if (_pdf_viewer)
        return;
    _pdf_viewer = new SplitPDFViewer(_content_stack);
    _pdf_viewer->setObjectName(QStringLiteral("mainPdfViewer"));
    _reading_position_timer = new QTimer(this);
    _reading_position_timer->setSingleShot(true);
    _reading_position_timer->setInterval(READING_POSITION_FLUSH_MS);
    connect(_reading_position_timer, &QTimer::timeout, this, &MainWindow::_flush_pending_reading_positions);
    connect(_pdf_viewer, &SplitPDFViewer::index_refresh_requested, project_view,
            [this](int source_id, int link_id) { project_view->request_reindex(source_id, link_id); });
    connect(_pdf_viewer, &SplitPDFViewer::close_requested, this, &MainWindow::_close_pdf_viewer);
    for (PDFViewer* pane : {_pdf_viewer->primary_viewer, _pdf_viewer->secondary_viewer}) {
        connect(pane, &PDFViewer::reading_position_changed, this, &MainWindow::_handle_reading_position_changed);
        connect(pane, &PDFViewer::passage_focus_failed, this, &MainWindow::_handle_semantic_passage_focus_failed);
    }
    _content_stack->addWidget(_pdf_viewer);
}

void MainWindow::_ensure_pdf_services()
{
    // The assistant hooks onto the viewer's copy signals while it is built, so the viewer first.
    _ensure_pdf_viewer();
    if (_clipboard_assistant)
        return;
    _clipboard_assistant = new ClipboardAssistant(this);
    connect(_clipboard_assistant, &ClipboardAssistant::citation_added, project_view,
            &ProjectView::handle_citation_added);
}

void MainWindow::_open_semantic_note_result(const QVariant& result)
{
    if (result.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap record = result.toMap();
    const QVariant stated = record.value(QStringLiteral("project_id"));
    std::optional<qint64> project_id = active_project_id;
    if (stated.isValid() && !stated.isNull()) {
        bool whole = false;
        const qint64 value = stated.toLongLong(&whole);
        if (!whole)
            return;
        project_id = value;
    }
    if (!project_id || *project_id <= 0)
        return;
    if (active_project_id != project_id || _content_stack->currentWidget() != project_view)
        _activate_project(QVariant(*project_id));
    if (active_project_id != project_id || _content_stack->currentWidget() != project_view)
        return;
    project_view->_open_semantic_note_result(record);
}

void MainWindow::_open_pdf_source(qint64 source_id, bool restore_last_page)
{
    _open_pdf_source_checked(source_id, restore_last_page, true);
}

void MainWindow::_open_pdf_source_checked(qint64 source_id, bool restore_last_page, bool through_ocr_gate,
                                          OpenedStep then)
{
    if (!active_project_id || (_opening_source_id && *_opening_source_id == source_id))
        return;
    const qint64 project_id = *active_project_id;
    _persist_last_viewed_pages();

    std::optional<SourceRecord> source;
    try {
        source = LibraryManager::get_source(source_id);
    } catch (const std::exception& e) {
        main_window_viewer_log.exception(LogLevel::Warning, QStringLiteral("Reading a source before opening it failed."), e);
        return;
    }
    if (!source)
        return;
    if (source->unreadable) {
        _show_toast(I18n::instance().t(QStringLiteral("unreadable_pdf_open")), QStringLiteral("warning"),
                    VIEWER_UNREADABLE_TOAST_MS);
        return;
    }
    if (source->file_path.isEmpty())
        return;

    // The latest opening asked for is the one that happens.
    const int request = ++_open_request;
    // Without OCR the answer could change nothing, so the file is tested only with it. A source
    // an OCR run has pointed at its searchable copy is processed, also when the run kept pages
    // unread: converting it again unasked would keep them again and rewrite the rest each time.
    // So is one whose run got no word from any page and kept its file: the same run would only
    // fail the same way before the file showed.
    if (!through_ocr_gate || !tesseract_available || source->ocr_processed) {
        _show_source_in_viewer(source_id, project_id, source->file_path, restore_last_page, then);
        return;
    }
    if (source->ocr_required) {
        _hold_for_ocr(source_id);
        return;
    }
    // The test opens the file and reads its first pages, which grows with the file: a worker
    // asks it, and the source opens (or waits for OCR) when the answer is back.
    const QString path = source->file_path;
    run_background_job(this, QStringLiteral("scanned test"),
                       [this, test = scanned_pdf_test(), request, source_id, project_id, path, restore_last_page,
                        then = std::move(then)](const std::atomic<bool>&) -> GuiStep {
                           bool scanned = false;
                           try {
                               scanned = test(path);
                           } catch (const std::exception& e) {
                               main_window_viewer_log.exception(LogLevel::Warning,
                                                                QStringLiteral("Testing whether a source is scanned failed."), e);
                           } catch (...) {
                               main_window_viewer_log.warning(QStringLiteral("Testing whether a source is scanned failed."));
                           }
                           return [this, request, source_id, project_id, path, restore_last_page, then, scanned] {
                               if (request != _open_request || _is_closing || active_project_id != project_id)
                                   return;
                               if (scanned) {
                                   _hold_for_ocr(source_id);
                                   return;
                               }
                               const auto show = [this, request, source_id, project_id, path, restore_last_page, then] {
                                   if (request != _open_request || _is_closing || active_project_id != project_id)
                                       return;
                                   _show_source_in_viewer(source_id, project_id, path, restore_last_page, then);
                               };
                               if (_pdf_viewer) {
                                   show();
                                   return;
                               }
                               // The first viewer of the process is built in a turn of its own and
                               // shown in a later one: styling its widgets and then showing and
                               // laying them out in one turn held the window past what a user
                               // notices. A timer, not a posted call: posted calls run before the
                               // input and timers already waiting, which would join the two turns.
                               _ensure_pdf_services();
                               QTimer::singleShot(1, Qt::PreciseTimer, this, show);
                           };
                       });
}

void MainWindow::_hold_for_ocr(qint64 source_id)
{
    // One run per source: a second opening while it runs only repeats the notice.
    if (_pending_auto_ocr_source_id != source_id) {
        _pending_auto_ocr_source_id = source_id;
        project_view->_start_ocr_for_source(source_id);
    }
    _show_toast(I18n::instance().t(QStringLiteral("ocr_running_open_when_ready")), QStringLiteral("warning"),
                OCR_FIRST_TOAST_MS);
}

void MainWindow::_show_source_in_viewer(qint64 source_id, qint64 project_id, const QString& path,
                                        bool restore_last_page, const OpenedStep& then)
{
    _ensure_pdf_services();
    _content_stack->setCurrentWidget(_pdf_viewer);
    // The load scrolls the pane; those moves are not the reader's and must not be recorded.
    _opening_source_id = source_id;
    bool loading = false;
    try {
        _pdf_viewer->load_pdf(path, int(source_id), int(project_id));
        loading = true;
        if (restore_last_page)
            _restore_last_viewed_page_for_viewer(_pdf_viewer->primary_viewer, project_id, source_id);
    } catch (const std::exception& e) {
        main_window_viewer_log.exception(LogLevel::Warning, QStringLiteral("Opening a source in the viewer failed."), e);
    }
    _opening_source_id.reset();
    _update_sidebar_nav_state();
    if (loading && then) {
        QPointer<PDFViewer> pane(_pdf_viewer->primary_viewer);
        pane->when_opened([pane, then] {
            if (pane)
                then(pane);
        });
    }
}

std::function<bool(const QString&)>& MainWindow::scanned_pdf_test()
{
    static std::function<bool(const QString&)> test = [](const QString& path) { return is_scanned_pdf(path); };
    return test;
}

void MainWindow::_open_search_result(qint64 source_id, int page_number)
{
    // Held back for OCR, the viewer stays as it is, and the run's end shows the last viewed page.
    _open_pdf_source_checked(source_id, false, true, [this, source_id, page_number](PDFViewer* pane) {
        _show_search_hit(pane, source_id, page_number);
    });
}

void MainWindow::_show_search_hit(PDFViewer* pane, qint64 source_id, int page_number)
{
    if (!active_project_id || !pane->has_loaded_pdf() || pane->get_source_id() != std::optional<int>(int(source_id))
        || pane->get_project_id() != std::optional<int>(int(*active_project_id)))
        return;
    const QString query = project_view->search_input ? text::strip(project_view->search_input->text()) : QString();

    QPointer<PDFViewer> guarded(pane);
    QTimer::singleShot(0, this, [guarded, page_number] {
        if (guarded)
            guarded->scroll_to_page(page_number);
    });
    disconnect(_hit_find_connection);
    if (query.isEmpty())
        return;

    // The field is set without its edit signal so the find runs once, now, rather than again
    // after the field's own delay, which would undo the hit's match.
    {
        const QSignalBlocker blocker(pane->search_input);
        pane->search_input->setText(query);
    }
    if (pane->search_field)
        pane->search_field->clear_button->setVisible(true);
    _hit_find_connection = connect(pane, &PDFViewer::pdf_search_updated, this,
                                   [this, guarded, source_id, page_number, query](int, int, bool searching) {
                                       if (searching || !guarded)
                                           return;
                                       disconnect(_hit_find_connection);
                                       _select_hit_match(guarded, source_id, page_number, query);
                                   });
    pane->_run_pdf_search();
}

void MainWindow::_select_hit_match(PDFViewer* pane, qint64 source_id, int page_number, const QString& query)
{
    // Another source or another query meanwhile: the find belongs to the user now.
    if (pane->get_source_id() != std::optional<int>(int(source_id)) || text::strip(pane->search_input->text()) != query)
        return;
    // The find's end moved to the document's first match; the hit's page is what was asked for.
    const auto on_page = std::find_if(pane->_pdf_search_matches.cbegin(), pane->_pdf_search_matches.cend(),
                                      [page_number](const PdfFindMatch& match) { return match.page_index == page_number; });
    if (on_page == pane->_pdf_search_matches.cend()) {
        pane->_pdf_search_index = -1;
        pane->scroll_to_page(page_number);
    } else {
        pane->_pdf_search_index = int(on_page - pane->_pdf_search_matches.cbegin());
        pane->_focus_pdf_match(on_page->page_index, on_page->rect);
    }
    pane->_apply_pdf_search_highlights();
    pane->_update_pdf_search_status();
}

void MainWindow::_close_pdf_viewer()
{
    _persist_last_viewed_pages_if_pdf_active();
    if (active_project_id)
        _content_stack->setCurrentWidget(project_view);
    else
        _content_stack->setCurrentWidget(_welcome_page);
    _update_sidebar_nav_state();
}

// ---- Reading positions -------------------------------------------------------------------------

void MainWindow::_handle_reading_position_changed(int source_id, int project_id, int page)
{
    if (!_pdf_viewer || source_id <= 0 || project_id <= 0 || !pdf_viewer_is_current())
        return;
    if (_opening_source_id && *_opening_source_id == source_id)
        return;
    PDFViewer* pane = _pdf_viewer->get_viewer_for_source(source_id);
    if (!pane || !pane->has_loaded_pdf() || pane->get_project_id() != std::optional<int>(project_id))
        return;
    _pending_reading_positions.insert({qint64(project_id), qint64(source_id)}, std::max(0, page));
    _reading_position_timer->start();
}

void MainWindow::_flush_pending_reading_positions()
{
    if (_reading_position_timer)
        _reading_position_timer->stop();
    const auto pending = std::exchange(_pending_reading_positions, {});
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        const auto [project_id, source_id] = it.key();
        try {
            const std::optional<ProjectLinkRecord> link = LibraryManager::get_project_source(project_id, source_id);
            if (!link || link->id <= 0)
                continue;
            LibraryManager::update_last_viewed_page(link->id, it.value());
        } catch (const std::exception& e) {
            main_window_viewer_log.exception(LogLevel::Warning, QStringLiteral("Storing a reading position failed."), e);
        }
    }
}

void MainWindow::_persist_last_viewed_pages()
{
    _flush_pending_reading_positions();
    if (!_pdf_viewer)
        return;
    for (PDFViewer* pane : {_pdf_viewer->primary_viewer, _pdf_viewer->secondary_viewer}) {
        if (!pane->has_loaded_pdf() || !pane->get_project_id() || !pane->get_source_id())
            continue;
        try {
            const std::optional<ProjectLinkRecord> link =
                LibraryManager::get_project_source(*pane->get_project_id(), *pane->get_source_id());
            if (!link || link->id <= 0)
                continue;
            LibraryManager::update_last_viewed_page(link->id, pane_page_to_store(pane));
        } catch (const std::exception& e) {
            main_window_viewer_log.exception(LogLevel::Warning, QStringLiteral("Storing a pane's reading position failed."), e);
        }
    }
}

void MainWindow::_release_pdf_viewer_for_exit()
{
    disconnect(_hit_find_connection);
    if (_reading_position_timer)
        _reading_position_timer->stop();
    if (_pdf_viewer)
        _pdf_viewer->cleanup();
}

void MainWindow::_persist_last_viewed_pages_if_pdf_active()
{
    if (pdf_viewer_is_current())
        _persist_last_viewed_pages();
}

void MainWindow::_restore_last_viewed_page_for_viewer(PDFViewer* pane, qint64 project_id, qint64 source_id)
{
    if (pane && pane->is_opening()) {
        // The stored page is checked against the page count, which the opening brings.
        QPointer<PDFViewer> guarded(pane);
        pane->when_opened([this, guarded, project_id, source_id] {
            if (guarded)
                _restore_last_viewed_page_for_viewer(guarded, project_id, source_id);
        });
        return;
    }
    if (!pane || !pane->has_loaded_pdf())
        return;
    const std::optional<ProjectLinkRecord> link = project_link(project_id, source_id);
    if (!link)
        return;
    const qint64 stored = std::max<qint64>(0, link->last_viewed_page);
    const int target = int(std::min<qint64>(stored, std::max(0, pane->page_count - 1)));
    if (link->id > 0 && target != stored) {
        // A shorter file than when the page was stored: keep the record truthful.
        try {
            LibraryManager::update_last_viewed_page(link->id, target);
        } catch (const std::exception& e) {
            main_window_viewer_log.exception(LogLevel::Warning, QStringLiteral("Correcting a reading position failed."), e);
        }
    }
    if (target == 0)
        return;
    QPointer<PDFViewer> guarded(pane);
    QTimer::singleShot(0, this, [guarded, target] {
        if (guarded)
            guarded->scroll_to_page(target);
    });
}

} // namespace velmoran
