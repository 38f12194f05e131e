// The sidebar's project list and the project actions of the main window.
#include "ui/main_window.h"

#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/semantic_index_coordinator.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/components/project_dialogs.h"
#include "ui/components/sidebar_rows.h"
#include "ui/pages/project_view.h"
#include "ui/pages/welcome_page.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <cstdlib>

namespace velmoran {

namespace {

// Fills the sidebar with the stored projects, keeps its selection and the page on show in step
// with the active project, and runs the create, rename, describe, change-format and delete flows.
// A refresh adds an item for every project at once but builds row widgets only around the part
// that shows first; timer turns build the queued rest. Opening a project goes through
// _activate_project and leaving one through _show_welcome_page; both update the stored id, the
// view and the selection. The dialog flows hold a modal key while they run and refresh the list
// after a change. The row queue points at list items, so it must be emptied before the list is
// cleared.
const Logger main_window_projects_log(QStringLiteral("ui.main_window"));

// Room between two rows; each entry is as tall as its row plus this gap.
constexpr int PROJECT_ITEM_GAP = 10;
// The height of a row with the gap below it; the rows of one sidebar are built at once.
constexpr int PROJECT_ITEM_STEP = 104;
// Time budget for one timer turn of row building. It is checked between rows, so a turn can run
// over by the cost of one row.
constexpr int PROJECT_ROW_SLICE_MS = 10;
constexpr int PROJECT_ITEM_MIN_WIDTH = 236;
// Delay between two looks at whether a project's cancelled index build has ended.
constexpr int DELETION_POLL_MS = 25;

// No id becomes an invalid QVariant, which refresh_project_list takes as a request to use the
// active project.
QVariant id_variant(std::optional<qint64> id)
{
    return id ? QVariant::fromValue<qint64>(*id) : QVariant();
}

// Releases a modal action's key however its flow ends, an escaping failure included.
class ModalKey {
public:
    ModalKey(MainWindow* window, QString key) : _window(window), _key(std::move(key))
    {
        // The result is kept because a refused claim must not release the key in the destructor:
        // that key belongs to the flow that is already open.
        _claimed = _window->_begin_modal_action(_key);
    }
    ~ModalKey()
    {
        // The dialog's nested event loop may outlive the window; the QPointer is null then and
        // there is nothing left to release.
        if (_claimed && _window)
            _window->_finish_modal_action(_key);
    }
    // A copy would release the same key a second time, possibly while a later flow holds it.
    ModalKey(const ModalKey&) = delete;
    ModalKey& operator=(const ModalKey&) = delete;
    bool claimed() const { return _claimed; }

private:
    QPointer<MainWindow> _window;
    QString _key;
    bool _claimed = false;
};

} // namespace

int MainWindow::_project_item_width() const
{
    // A viewport of 300 gives rows of 296; one of 200 would give 196 and is raised to 236.
    return std::max(PROJECT_ITEM_MIN_WIDTH, _project_list->viewport()->width() - 4);
}

// Rebuilds the whole list and marks the given project, or the active one when the id is invalid.
// It only marks the row: a caller that wants the project opened calls _activate_project
// afterwards.
void MainWindow::refresh_project_list(const QVariant& selected_project_id)
{
    const std::optional<qint64> target =
        _canonical_project_id(selected_project_id.isValid() ? selected_project_id : id_variant(active_project_id));
    const std::vector<ProjectRecord> projects = ProjectManager::get_all_projects();
    const int width = _project_item_width();
    std::optional<qint64> matched;
    // The queue from an earlier refresh points at items that clear() deletes below, so the timer
    // and the queue are reset first.
    _project_rows_timer->stop();
    _pending_project_rows.clear();
    // One day for the whole list, its later slices included.
    _project_rows_today = project_rows_today();
    {
        // Clearing and refilling would otherwise signal current-row changes, and
        // _on_current_row_changed answers those by activating a project.
        const QSignalBlocker blocker(_project_list);
        _project_list->clearSelection();
        _project_list->setCurrentItem(nullptr);
        _project_list->clear();
        // A row widget costs a style pass and a text fit: the rows the sidebar can show first (at
        // the top, or around the selected project when the list scrolls to it) are built now, the
        // others on later turns; their items hold the height of the last row built.
        qsizetype target_index = -1;
        // Stays at -1 when there is no target or it is not listed; the rows are then built from
        // the top.
        for (std::size_t index = 0; index < projects.size() && target_index < 0; ++index)
            if (target && _canonical_project_id(QVariant::fromValue<qint64>(projects[index].id)) == target)
                target_index = static_cast<qsizetype>(index);
        // Counts rows by the available geometry's height, not by the list's own. A height of 1040
        // gives 1040 / 104 + 1 = 11.
        const qsizetype in_view = responsive_available_geometry(this).height() / PROJECT_ITEM_STEP + 1;
        // With 11 in view, a target at index 3 builds rows 0 to 11, while a target at index 30
        // builds rows 19 to 41.
        const auto built_now = [&](qsizetype index) {
            if (target_index < in_view)
                return index <= in_view;
            return std::abs(index - target_index) <= in_view;
        };
        // Is set by the time any row is queued for later use: either row 0 or the target row
        // itself falls in the range built now, whatever the length of the list.
        int provisional_height = 0;
        for (std::size_t index = 0; index < projects.size(); ++index) {
            const ProjectRecord& project = projects[index];
            const std::optional<qint64> id = _canonical_project_id(QVariant::fromValue<qint64>(project.id));
            // Constructing the item with the list as parent appends it and gives the list
            // ownership.
            auto* item = new QListWidgetItem(_project_list);
            item->setData(Qt::UserRole, id_variant(id));
            if (built_now(static_cast<qsizetype>(index))) {
                provisional_height = _make_project_row(item, project, width);
            } else {
                _pending_project_rows.emplace_back(item, project);
            }
            if (id && id == target && !matched)
                matched = id;
        }
        // Unbuilt rows get a height too, so the scroll range is about right from the start;
        // _make_project_row later replaces it with the row's own height.
        for (const auto& pending : _pending_project_rows)
            pending.first->setSizeHint(QSize(width, provisional_height));
    }
    ++project_row_batches;
    // Passes the id found in the list, not the one asked for, so a project that is no longer
    // listed leaves nothing selected.
    _reconcile_project_selection(id_variant(matched));
    if (!projects.empty()) {
        _list_area->setCurrentWidget(_project_list);
    } else {
        _empty_state->setText(tr_key("no_projects_yet"));
        _list_area->setCurrentWidget(_empty_state);
    }
    // An empty list has no laid-out width.
    _item_width = projects.empty() ? std::nullopt : std::optional<int>(width);
    _project_list->doItemsLayout();
    // Before the first paint the timer stays off; eventFilter starts it once the viewport is about
    // to paint.
    if (!_pending_project_rows.empty() && !_rows_wait_for_first_paint)
        _project_rows_timer->start();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && _rows_wait_for_first_paint && watched == _project_list->viewport()) {
        // The rows out of view follow on the next turns, once the list has shown those in view.
        _rows_wait_for_first_paint = false;
        // The filter is needed for one paint only; every later event of the viewport would
        // otherwise pass through here.
        _project_list->viewport()->removeEventFilter(this);
        if (!_pending_project_rows.empty())
            _project_rows_timer->start();
    }
    // The paint is only observed, not consumed, so the viewport still draws itself.
    return QMainWindow::eventFilter(watched, event);
}

// Builds the widget for one item and returns its height with the gap included, which
// refresh_project_list reuses for the items it has not built yet.
int MainWindow::_make_project_row(QListWidgetItem* item, const ProjectRecord& project, int width)
{
    // Created without a parent; setItemWidget below hands it to the list.
    auto* row = new ProjectListItemWidget(project, nullptr, _project_rows_today);
    row->setFixedWidth(width);
    const int height = row->height() + PROJECT_ITEM_GAP;
    item->setSizeHint(QSize(width, height));
    _project_list->setItemWidget(item, row);
    // A row built on a later turn missed the pass in _reconcile_project_selection, so it takes its
    // state from the current item here.
    row->set_selected(item == _project_list->currentItem());
    return height;
}

void MainWindow::_build_next_project_rows()
{
    QElapsedTimer budget;
    budget.start();
    // Uses the width the list was last laid out with, so late rows match those already built.
    const int width = _item_width.value_or(_project_item_width());
    std::size_t taken = 0;
    // The first row is built whatever the clock says, so each turn shortens the queue even when
    // one row costs more than the budget.
    while (taken < _pending_project_rows.size() && (taken == 0 || budget.elapsed() < PROJECT_ROW_SLICE_MS)) {
        const auto& [item, project] = _pending_project_rows[taken++];
        _make_project_row(item, project, width);
    }
    // Erased in one go after the loop, because the loop holds references into the queue.
    _pending_project_rows.erase(_pending_project_rows.begin(), _pending_project_rows.begin() + static_cast<std::ptrdiff_t>(taken));
    ++project_row_batches;
    _project_list->doItemsLayout();
    if (!_pending_project_rows.empty())
        _project_rows_timer->start();
}

// Makes the item with this id the current and selected one, or clears the selection when no item
// has it. It never opens a project.
void MainWindow::_reconcile_project_selection(const QVariant& project_id)
{
    const std::optional<qint64> wanted = _canonical_project_id(project_id);
    QListWidgetItem* found = nullptr;
    if (wanted) {
        // Searches the items and not the widgets, so a project whose row is still queued is found
        // as well.
        for (int row = 0; row < _project_list->count(); ++row) {
            QListWidgetItem* item = _project_list->item(row);
            if (_canonical_project_id(item->data(Qt::UserRole)) == wanted) {
                found = item;
                break;
            }
        }
    }
    // Keeps _activate_project, which calls this method, from being entered again through the
    // row-change signal.
    const QSignalBlocker blocker(_project_list);
    _project_list->clearSelection();
    _project_list->setCurrentItem(found);
    if (found)
        found->setSelected(true);
    // Each row widget keeps its own selected state and has to be told. Items without a widget yet
    // are skipped and catch up in _make_project_row.
    for (int row = 0; row < _project_list->count(); ++row) {
        QListWidgetItem* item = _project_list->item(row);
        if (auto* widget = qobject_cast<ProjectListItemWidget*>(_project_list->itemWidget(item)))
            widget->set_selected(item == found);
    }
}

// Fits the items to a changed viewport width. Heights stay as they are, and queued items are
// resized along with the built ones.
void MainWindow::_sync_project_item_sizes()
{
    if (!_project_list || _project_list->count() == 0)
        return;
    const int width = _project_item_width();
    if (_item_width && *_item_width == width)
        return;
    // Stored before the loop ends the work here, since _build_next_project_rows reads it for the
    // rows still to come.
    _item_width = width;
    for (int row = 0; row < _project_list->count(); ++row) {
        QListWidgetItem* item = _project_list->item(row);
        item->setSizeHint(QSize(width, item->sizeHint().height()));
        if (QWidget* widget = _project_list->itemWidget(item))
            widget->setFixedWidth(width);
    }
    _project_list->doItemsLayout();
}

void MainWindow::_load_startup_project()
{
    const std::optional<qint64> stored = ProjectManager::get_active_project_id();
    // A stored id whose project no longer exists leads to the welcome page, which also clears that
    // id.
    if (stored && ProjectManager::get_project(*stored)) {
        _activate_project(QVariant::fromValue<qint64>(*stored));
        return;
    }
    _show_welcome_page();
}

// Opens a project: stores the reading position, makes the id the active one, loads the view and
// marks the row. An unknown project ends on the welcome page instead.
void MainWindow::_activate_project(const QVariant& project_id)
{
    const std::optional<qint64> id = _canonical_project_id(project_id);
    if (!id)
        return;
    // Must run before set_project replaces what the view shows.
    _persist_last_viewed_pages_if_pdf_active();
    active_project_id = _canonical_project_id(id_variant(active_project_id));
    const std::optional<ProjectRecord> project = ProjectManager::get_project(*id);
    if (!project) {
        _show_welcome_page();
        return;
    }
    // The active id alone is not enough: _delete_project_records empties the view while the id of
    // another project may stay active, and that project must then be loaded again.
    const bool loaded = active_project_id == id && project_view->current_project
        && project_view->current_project->id == *id;
    if (loaded) {
        _reconcile_project_selection(QVariant::fromValue<qint64>(*id));
        if (_content_stack->currentWidget() != project_view)
            _content_stack->setCurrentWidget(project_view);
        _update_sidebar_nav_state();
        return;
    }
    // The stored id is written only on a real change; the settings held in memory are then read
    // again to match.
    if (active_project_id != id) {
        ProjectManager::set_active_project(*id);
        _reload_settings();
    }
    active_project_id = id;
    project_view->set_project(project);
    _content_stack->setCurrentWidget(project_view);
    _update_sidebar_nav_state();
    _reconcile_project_selection(QVariant::fromValue<qint64>(*id));
}

void MainWindow::_show_welcome_page()
{
    // The reading position is stored while the view still has its project; it is emptied below.
    _persist_last_viewed_pages_if_pdf_active();
    // Written only when a project is stored: every start without one would otherwise rewrite the
    // settings file, a damaged one included.
    if (ProjectManager::get_active_project_id()) {
        ProjectManager::set_active_project(std::nullopt);
        _reload_settings();
    }
    active_project_id.reset();
    project_view->set_project(std::nullopt);
    _reconcile_project_selection(QVariant());
    _content_stack->setCurrentWidget(_welcome_page);
    _update_sidebar_nav_state();
}

void MainWindow::_on_current_row_changed(int row)
{
    // The list reports row -1 when it has no current item.
    if (row < 0)
        return;
    QListWidgetItem* item = _project_list->item(row);
    if (!item)
        return;
    const std::optional<qint64> id = _canonical_project_id(item->data(Qt::UserRole));
    if (id)
        _activate_project(QVariant::fromValue<qint64>(*id));
}

void MainWindow::_on_item_clicked(QListWidgetItem* item)
{
    if (!item)
        return;
    const std::optional<qint64> id = _canonical_project_id(item->data(Qt::UserRole));
    if (!id)
        return;
    // Clicking the row that is already current changes no row, so this is the way back from
    // another page to the project view. When the row change has already opened the project, the
    // click does nothing more.
    if (id != active_project_id || _content_stack->currentWidget() != project_view)
        _activate_project(QVariant::fromValue<qint64>(*id));
}

void MainWindow::_open_project_context_menu(const QPoint& position)
{
    QPointer<QListWidget> list(_project_list);
    QListWidgetItem* item = _project_list->itemAt(position);
    if (!item)
        return;
    const std::optional<qint64> id = _canonical_project_id(item->data(Qt::UserRole));
    if (!id)
        return;
    _activate_project(QVariant::fromValue<qint64>(*id));
    // Read after the activation so that the dialogs start from the stored record, and no menu
    // opens for a project that is gone.
    const std::optional<ProjectRecord> project = ProjectManager::get_project(*id);
    if (!project || !list)
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("projectContextMenu"));
    QAction* rename = menu.addAction(tr_key("rename"));
    QAction* describe = menu.addAction(tr_key("edit_description"));
    QAction* format = menu.addAction(tr_key("change_format"));
    QAction* remove = menu.addAction(tr_key("delete"));
    // A null position, which is (0, 0), places the menu at the mouse pointer.
    const QPoint global = position.isNull() ? QCursor::pos() : list->viewport()->mapToGlobal(position);
    // Returns null when the menu is dismissed, and then none of the branches below match.
    QAction* chosen = menu.exec(global);
    if (chosen == rename)
        _open_rename_dialog(*project);
    else if (chosen == describe)
        _open_edit_description_dialog(*project);
    else if (chosen == format)
        _open_change_format_dialog(*project);
    else if (chosen == remove)
        _open_delete_dialog(*project);
}

// Claims a key for one dialog flow. It refuses when the window is closing, the key is blank or the
// same flow is already open. Keys such as rename_project:7 carry the project id, so only the same
// action on the same project is held back.
bool MainWindow::_begin_modal_action(const QString& key)
{
    const QString normalized = text::strip(key);
    if (_is_closing || normalized.isEmpty() || _active_modal_keys.contains(normalized))
        return false;
    _active_modal_keys.insert(normalized);
    return true;
}

void MainWindow::_finish_modal_action(const QString& key)
{
    // Stripped in the same way as on insertion, otherwise a padded key would never be released.
    _active_modal_keys.remove(text::strip(key));
}

void MainWindow::_open_new_project_dialog()
{
    ModalKey key(this, QStringLiteral("new_project"));
    if (!key.claimed())
        return;
    NewProjectDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const NewProjectValues values = dialog.values();
    const qint64 id = ProjectManager::create_project(values.name, values.description, values.citation_format,
                                                     values.project_language);
    // The list is rebuilt first, so that the activation finds the new project's item to select.
    refresh_project_list(QVariant::fromValue<qint64>(id));
    _activate_project(QVariant::fromValue<qint64>(id));
}

void MainWindow::_after_project_change(qint64 project_id)
{
    refresh_project_list(QVariant::fromValue<qint64>(project_id));
    // The view is reloaded only when it is the active project that changed.
    if (active_project_id == project_id)
        project_view->set_project(ProjectManager::get_project(project_id));
}

void MainWindow::_open_rename_dialog(const ProjectRecord& project)
{
    ModalKey key(this, QStringLiteral("rename_project:%1").arg(project.id));
    if (!key.claimed())
        return;
    RenameProjectDialog dialog(project.name, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    json::Json fields = json::Json::object();
    // Only the edited field is put in the object passed to the update.
    fields["name"] = dialog.value().toStdString();
    ProjectManager::update_project(project.id, fields);
    _after_project_change(project.id);
}

void MainWindow::_open_edit_description_dialog(const ProjectRecord& project)
{
    ModalKey key(this, QStringLiteral("edit_project_description:%1").arg(project.id));
    if (!key.claimed())
        return;
    EditProjectDescriptionDialog dialog(project.description.value_or(QString()), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    json::Json fields = json::Json::object();
    fields["description"] = dialog.value().toStdString();
    ProjectManager::update_project(project.id, fields);
    _after_project_change(project.id);
}

void MainWindow::_open_change_format_dialog(const ProjectRecord& project)
{
    ModalKey key(this, QStringLiteral("change_project_format:%1").arg(project.id));
    if (!key.claimed())
        return;
    const QString stored = project.citation_format.isEmpty() ? QStringLiteral("APA7") : project.citation_format;
    ChangeFormatDialog dialog(stored, this);
    // Compared with the stored value and not the APA7 shown for an empty one, so accepting APA7 on
    // a project without a format still writes it.
    if (dialog.exec() != QDialog::Accepted || dialog.selected_format() == project.citation_format)
        return;
    json::Json fields = json::Json::object();
    fields["citation_format"] = dialog.selected_format().toStdString();
    ProjectManager::update_project(project.id, fields);
    // Queued after the new format has been stored.
    citation_updater.queue_project_update(project.id, this);
    _after_project_change(project.id);
}

// Prefers the window's own coordinator and falls back to the shared one; closeEvent shuts down
// whichever is chosen here.
SemanticIndexCoordinator& MainWindow::_coordinator()
{
    return _semantic_coordinator ? *_semantic_coordinator : get_semantic_index_coordinator();
}

void MainWindow::_open_delete_dialog(const ProjectRecord& project)
{
    const qint64 id = project.id;
    ModalKey key(this, QStringLiteral("delete_project:%1").arg(id));
    if (!key.claimed())
        return;
    DeletionSummary summary;
    try {
        summary = ProjectManager::get_deletion_summary(id);
    } catch (const std::exception& e) {
        main_window_projects_log.exception(LogLevel::Warning, QStringLiteral("Could not collect project deletion summary: %1").arg(id),
                         e);
        // The summary only informs the dialog, so a failure to collect it leaves a default one and
        // the deletion can still be confirmed.
        summary = DeletionSummary{};
    }
    const QString name = project.name.isEmpty() ? tr_key("this_project") : project.name;
    DeleteProjectDialog dialog(name, this, summary);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The modal key is released when this method returns, but a deletion may still be polling;
    // this set keeps a second one from starting for the same project.
    if (_pending_deletions.contains(id))
        return;
    _pending_deletions.insert(id);
    try {
        SemanticIndexCoordinator& coordinator = _coordinator();
        if (coordinator.is_busy(id)) {
            coordinator.cancel(id);
            // Waits by timer so the window stays responsive. With the window as context, the call
            // is dropped if the window is destroyed first.
            QTimer::singleShot(DELETION_POLL_MS, this, [this, id] { _wait_for_semantic_cancel_then_delete(id); });
            return;
        }
    } catch (const std::exception& e) {
        main_window_projects_log.exception(LogLevel::Warning, QStringLiteral("Could not cancel semantic indexing before project deletion."),
                         e);
    }
    _delete_project_records(id);
}

void MainWindow::_wait_for_semantic_cancel_then_delete(qint64 project_id)
{
    // closeEvent sets the closing flag and empties the set, so a timer that fires afterwards ends
    // here and deletes nothing.
    if (!_pending_deletions.contains(project_id) || _is_closing)
        return;
    bool busy = false;
    try {
        busy = _coordinator().is_busy(project_id);
    } catch (const std::exception& e) {
        main_window_projects_log.exception(LogLevel::Warning, QStringLiteral("Could not verify semantic cancellation before deletion."),
                         e);
        // A failed query counts as idle, so an erroring coordinator cannot hold the deletion back
        // forever.
        busy = false;
    }
    if (busy) {
        QTimer::singleShot(DELETION_POLL_MS, this,
                           [this, project_id] { _wait_for_semantic_cancel_then_delete(project_id); });
        return;
    }
    _delete_project_records(project_id);
}

// Deletes the project, then opens the first one that remains, whichever was active before, or
// shows the welcome page when none is left.
void MainWindow::_delete_project_records(qint64 project_id)
{
    // A failure becomes a toast and the flow goes on; the list is read from the store again below
    // and so shows what is really there.
    try {
        ProjectManager::delete_project(project_id);
    } catch (const std::exception& e) {
        const auto* error = dynamic_cast<const Error*>(&e);
        const QString details = error ? error->message() : QString::fromLocal8Bit(e.what());
        const QString pattern = tr_key("project_delete_cleanup_warning");
        _show_toast(text::format_named(pattern, {{QStringLiteral("error"), details}}).value_or(pattern),
                    QStringLiteral("warning"), 5200);
    }
    _pending_deletions.remove(project_id);
    project_view->set_project(std::nullopt);
    const std::vector<ProjectRecord> remaining = ProjectManager::get_all_projects();
    if (!remaining.empty()) {
        const qint64 first = remaining.front().id;
        refresh_project_list(QVariant::fromValue<qint64>(first));
        _activate_project(QVariant::fromValue<qint64>(first));
        return;
    }
    if (active_project_id == project_id) {
        if (ProjectManager::get_active_project_id()) {
            ProjectManager::set_active_project(std::nullopt);
            _reload_settings();
        }
        // Reset before the refresh, which would otherwise fall back to the deleted id.
        active_project_id.reset();
    }
    refresh_project_list();
    _show_welcome_page();
}

void MainWindow::_handle_library_changed()
{
    if (!active_project_id) {
        refresh_project_list();
        return;
    }
    // Replaces only the record the view holds, without the reload that set_project would bring.
    if (std::optional<ProjectRecord> project = ProjectManager::get_project(*active_project_id))
        project_view->current_project = std::move(project);
    refresh_project_list(QVariant::fromValue<qint64>(*active_project_id));
}

} // namespace velmoran
