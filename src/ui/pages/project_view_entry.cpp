// The workspace's entries to work done elsewhere: the PDF file dialog, the project export, the
// semantic search window with its one-time beta notice, semantic note results, adding a source
// that another project holds, and the page's two context menus.

#include "ui/pages/project_view.h"

#include "core/error_handler.h"
#include "core/export_location.h"
#include "core/export_manager.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "ui/app_icon.h"
#include "ui/components/add_from_project_dialog.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/export_dialog.h"
#include "ui/components/project_notepad.h"
#include "ui/components/semantic_search_window.h"
#include "ui/components/source_card.h"
#include "ui/library_prompts.h"
#include "ui/main_window.h"
#include "ui/pages/source_card_display.h"
#include "ui/pages/title_translation_requirement.h"
#include "util/text.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>

namespace velmoran {

namespace {

// Returns the unfilled pattern when `format_named` yields no value, so the user still gets a
// readable sentence with its placeholders instead of an empty one.
QString filled(const char* key, const text::Placeholders& values)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, values).value_or(pattern);
}

// Used in two cases: no project name at all, and a name of which nothing remains once unsuitable
// characters are removed.
const QString FALLBACK_EXPORT_NAME = QStringLiteral("Velmoran_Project");
// Characters of a note passage used to find it in the editor; differences between the indexed text
// and the notes beyond this point do not spoil the match.
constexpr int NOTE_SEARCH_PREFIX = 120;

// Hands right clicks on a watched widget to a callback with the widget and the click's position.
// A filter rather than the widgets' own context-menu signal: a scroll area's viewport hands its
// context-menu events to the scroll area, which would report them in the wrong coordinates.
class ContextMenuRelay : public QObject {
public:
    using Callback = std::function<void(QWidget*, const QPoint&)>;
    ContextMenuRelay(Callback callback, QObject* parent) : QObject(parent), _callback(std::move(callback)) {}

    // One relay can watch several widgets; the callback learns from its first argument which of
    // them was clicked.
    void watch(QWidget* widget) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The widget check is what makes the downcast of `watched` below valid.
        if (event->type() == QEvent::ContextMenu && watched->isWidgetType()) {
            const auto* menu_event = static_cast<QContextMenuEvent*>(event);
            _callback(static_cast<QWidget*>(watched), menu_event->pos());
            // Consumes the event. Qt runs the filter installed last first, so the scroll area's
            // own handling of its viewport does not see this click as well.
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Callback _callback;
};

void show_information(QWidget* parent, const QString& title, const QString& message)
{
    QMessageBox box(QMessageBox::Information, title, message, QMessageBox::Ok, parent);
    // Titles and messages appear literally; without this Qt guesses the format and could read
    // markup in them as rich text.
    box.setTextFormat(Qt::PlainText);
    apply_popup_theme_compat(&box);
    box.exec();
}

// Reads an id from loosely typed result data. The text "12" converts directly; "12.0" fails as an
// integer but passes the second attempt as 12; "12.5" and "abc" give none.
std::optional<qint64> whole_number(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (ok)
        return number;
    const double real = value.toDouble(&ok);
    if (ok && real == static_cast<double>(static_cast<qint64>(real)))
        return static_cast<qint64>(real);
    return std::nullopt;
}

} // namespace

// ---- Wiring --------------------------------------------------------------------------------------

void ProjectView::_connect_entry_points()
{
    // Needs the toolbar, tag bar, card list, empty state and side panel to be built already, since
    // their pointers are used here. A second call would double the connections, and one click
    // would then open a dialog twice.
    connect(add_pdf_button, &QPushButton::clicked, this, &ProjectView::_open_file_dialog);
    connect(export_button, &QPushButton::clicked, this, &ProjectView::_open_export_dialog);
    connect(add_from_project_button, &QPushButton::clicked, this, &ProjectView::_open_add_from_project_dialog);
    connect(tag_filter_clear_button, &QPushButton::clicked, this, &ProjectView::_clear_tag_filters);
    // The casts give all the pointers one type, without which the braced list could not be
    // deduced.
    for (QWidget* widget : {static_cast<QWidget*>(tag_filter_bar), static_cast<QWidget*>(tag_filter_label),
                            tag_filter_chip_rail}) {
        widget->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(widget, &QWidget::customContextMenuRequested, this, &ProjectView::_open_tag_filter_context_menu);
    }
    // Owned by the page, so the relay goes when the page goes and the captured `this` does not
    // outlive it.
    auto* library_menu = new ContextMenuRelay(
        [this](QWidget* widget, const QPoint& position) { _show_library_background_context_menu(widget, position); },
        this);
    // A background click can land on the container, on the viewport beside or below it, or on the
    // empty state, hence one relay for all of them.
    library_menu->watch(cards_container);
    library_menu->watch(scroll_area->viewport());
    library_menu->watch(empty_state);
    QTabBar* tabs = side_panel_tabs->tabBar();
    tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabs, &QWidget::customContextMenuRequested, this, &ProjectView::_open_side_panel_tab_context_menu);
}

// ---- PDF files -----------------------------------------------------------------------------------

namespace {

// The folder of the PDFs picked last in this process.
QString& last_pdf_import_folder()
{
    // Kept for the life of the process and shared by all pages; callers assign through the
    // returned reference. It starts empty.
    static QString folder;
    return folder;
}

} // namespace

void ProjectView::_open_file_dialog()
{
    // Without a start folder the dialog opens wherever any file dialog was last, typically the
    // folder of the last export: PDFs are picked where the last ones were.
    QString start = last_pdf_import_folder();
    // Covers the first use as well as a folder that was removed or unmounted since the last
    // import.
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    // An empty `std::function` tests false, which selects the real dialog.
    const QStringList paths = _entry_dialogs.choose_pdf_files
                                  ? _entry_dialogs.choose_pdf_files(start)
                                  : QFileDialog::getOpenFileNames(this, tr_key("add_pdf_sources"), start,
                                                                  tr_key("pdf_files_filter"));
    if (paths.isEmpty())
        return;
    // Reached only after files were chosen, so cancelling keeps the previous folder. The first
    // path stands for the whole selection.
    last_pdf_import_folder() = QFileInfo(paths.first()).absolutePath();
    _enqueue_pdf_imports(paths);
}

// ---- Export --------------------------------------------------------------------------------------

QString ProjectView::_default_export_file_name(const std::optional<ProjectRecord>& project, const QString& format,
                                               const QDate& date)
{
    // Matches whole runs, so several unsuitable characters in a row become one underscore.
    // "Thesis: Part 2 (draft)" turns into "Thesis_Part_2_draft_", and the edge pattern then drops
    // the last underscore.
    static const QRegularExpression unsafe_run(QStringLiteral("[^A-Za-z0-9._-]+"));
    static const QRegularExpression edge_underscores(QStringLiteral("^_+|_+$"));
    QString name = project && !project->name.isNull() ? project->name : FALLBACK_EXPORT_NAME;
    name.replace(unsafe_run, QStringLiteral("_"));
    name.remove(edge_underscores);
    // A name written entirely in Cyrillic, for example, collapses to "_" and is then trimmed to
    // nothing. An empty but non-null project name ends up here too.
    if (name.isEmpty())
        name = FALLBACK_EXPORT_NAME;
    // Every format other than "md" gets the text extension; the file filter in
    // `_open_export_dialog` makes the same choice, and the two must agree.
    const QString extension = format == QLatin1String("md") ? QStringLiteral(".md") : QStringLiteral(".txt");
    return name + QLatin1Char('_') + date.toString(QStringLiteral("yyyy-MM-dd")) + extension;
}

void ProjectView::_open_export_dialog()
{
    if (!current_project)
        return;
    // The export reads the notes from the database: a pending delayed save must land first.
    project_notes_panel->save_now();

    // Stays empty when the user cancels, whichever way the dialog is supplied.
    std::optional<std::pair<QString, QVariantMap>> choices;
    if (_entry_dialogs.export_choices) {
        choices = _entry_dialogs.export_choices();
    } else {
        // The dialog is gone at the end of this block, so its format and options are copied out
        // before the file dialog opens.
        ExportDialog dialog(this);
        if (dialog.exec() == QDialog::Accepted)
            choices = std::make_pair(dialog.selected_format(), dialog.selected_options());
    }
    // The project is tested again because the dialog ran its own event loop, during which the page
    // may have lost its project.
    if (!choices || !current_project)
        return;
    const auto& [format, options] = *choices;
    // Copied before the file dialog, which also runs an event loop: the export stays with this
    // project even if the page switches meanwhile.
    const qint64 project_id = current_project->id;

    const QString start =
        ExportLocationService::initial_path(_default_export_file_name(current_project, format, QDate::currentDate()));
    const QString filter = tr_key(format == QLatin1String("md") ? "markdown_files_filter" : "text_files_filter");
    const QString path = _entry_dialogs.choose_export_path
                             ? _entry_dialogs.choose_export_path(start, filter)
                             : QFileDialog::getSaveFileName(this, tr_key("export_project"), start, filter);
    if (path.isEmpty())
        return;

    // A false return and a thrown exception both leave this false and lead to the same toast; the
    // exception is logged in addition.
    bool written = false;
    try {
        written = ExportManager::export_project(project_id, format, options, path);
    } catch (const std::exception& e) {
        Logger(QStringLiteral("velmoran.ui.project_view")).exception(LogLevel::Error, QStringLiteral("Project export failed"), e);
    }
    if (!written) {
        _show_toast(tr_key("export_failed_message"), QStringLiteral("warning"), 5000);
        return;
    }
    // Recorded only once the file is written, so a cancelled or failed export does not change the
    // remembered location.
    ExportLocationService::record_success(path);
    const QString pattern = tr_key("export_saved_to");
    _show_toast(text::format_named(pattern, {{QStringLiteral("path"), path}}).value_or(pattern),
                QStringLiteral("success"), 3000);
}

// ---- Semantic search -----------------------------------------------------------------------------

void ProjectView::_open_semantic_search()
{
    // Brings a usable search window forward or opens a new one. The order matters: the cheap
    // refusals come first, then the reuse of an open window, then the notice, after which
    // everything is checked again.
    if (!current_project)
        return;
    if (!_project_has_sources()) {
        show_information(window(), tr_key("semantic_empty_project_warning_title"),
                         tr_key("semantic_empty_project_warning_body"));
        return;
    }
    const std::optional<qint64> requested = whole_number(QVariant(current_project->id));
    if (!requested)
        return;
    // The beta notice runs a nested event loop, so this method can be entered again while it is
    // open; the inner call stops here.
    if (card_display::_SEMANTIC_BETA_NOTICE_ACTIVE())
        return;

    // Null when the window has been destroyed or is of another type; the else branch then drops
    // the stale pointer.
    auto* held = qobject_cast<SemanticSearchWindow*>(_semantic_dialog.data());
    if (held) {
        // A window with a running search is kept even if it belongs to another project, so that
        // search is not cut off. One that is already closing is not reused.
        const bool keep = held->project_id() == *requested || held->has_active_search();
        if (keep && !held->_close_pending()) {
            // Clears just the minimized bit; a maximized window comes back maximized.
            if (held->isMinimized())
                held->setWindowState(held->windowState() & ~Qt::WindowMinimized);
            held->show();
            held->raise();
            held->activateWindow();
            return;
        }
        held->close();
    } else {
        _semantic_dialog.clear();
    }

    // The page can be destroyed while the notice is open, so `self` must be tested before any
    // member is touched.
    const QPointer<ProjectView> self(this);
    _maybe_show_semantic_beta_notice();
    // The user may have switched projects or hidden the page while the notice was up; the window
    // opens only if the requested project is still the one shown.
    if (!self || !_semantic_search_entry_is_valid(*requested))
        return;

    const SemanticSearchWindowFactory& factory = semantic_search_window_factory();
    if (!factory)
        return;
    // Parented to the top-level window, not to this page.
    SemanticSearchWindow* dialog = factory(*requested, window());
    if (!dialog)
        return;
    connect(dialog, &SemanticSearchWindow::open_result_requested, this, &ProjectView::semantic_result_requested);
    // Note results pass through this page first, since it may be able to show them itself; page
    // results are forwarded unchanged.
    connect(dialog, &SemanticSearchWindow::open_note_result_requested, this, &ProjectView::_open_semantic_note_result);
    connect(dialog, &SemanticSearchWindow::finished, this, [this, dialog](int) {
        // An old window may finish after a newer one has taken its place. The comparison keeps it
        // from clearing the newer pointer.
        if (_semantic_dialog == dialog)
            _semantic_dialog.clear();
        // Deferred, because this runs inside a signal of the very object being deleted.
        dialog->deleteLater();
    });
    _semantic_dialog = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ProjectView::_maybe_show_semantic_beta_notice()
{
    // References to flags kept outside the page, so the notice is shared by all pages. After
    // `exec` only these and locals are used, because the page itself may be gone by then.
    bool& shown = card_display::_SEMANTIC_BETA_NOTICE_SHOWN();
    bool& active = card_display::_SEMANTIC_BETA_NOTICE_ACTIVE();
    if (shown || active)
        return;
    const SemanticBetaNoticeFactory& factory = semantic_beta_notice_factory();
    // Returns with both flags untouched, so a later call can still show the notice.
    if (!factory)
        return;
    // Both are set before the nested loop starts, so a call made from within it returns early
    // instead of opening a second notice.
    shown = true;
    active = true;
    try {
        // Guarded: the notice's parent may be destroyed while it runs its own event loop.
        QPointer<QDialog> notice(factory(window()));
        if (notice)
            notice->exec();
        // The pointer is null if the parent already destroyed the notice; deleting null does
        // nothing, which rules out a double delete.
        delete notice.data();
    } catch (...) {
        // A notice that failed does not count as shown: the next attempt offers it again, while
        // the caller still gets the exception.
        active = false;
        shown = false;
        throw;
    }
    active = false;
}

bool ProjectView::_project_has_sources() const
{
    if (!current_project)
        return false;
    // A project just switched to has no rows loaded yet; its stored count answers.
    if (_switch_load_pending)
        return LibraryManager::get_reading_stats(current_project->id).total > 0;
    // Looks at the unfiltered list, so a filter that hides every card does not make the project
    // count as empty.
    return !_all_sources.empty();
}

bool ProjectView::_semantic_search_entry_is_valid(qint64 project_id) const
{
    // While a project switch is loading, the source check below reads the library and may throw; a
    // failure counts as not valid.
    try {
        if (card_display::_qt_application_is_closing_down())
            return false;
        const QWidget* top = window();
        // A page that is its own top-level window, not embedded in another, is refused.
        if (!top || top == this || !top->isVisible())
            return false;
        if (const auto* main_window = qobject_cast<const MainWindow*>(top); main_window && main_window->_is_closing)
            return false;
        if (!isVisible() || !current_project || !_project_has_sources())
            return false;
        return current_project->id == project_id;
    } catch (...) {
        return false;
    }
}

void ProjectView::_open_semantic_note_result(const QVariantMap& result)
{
    // A missing or unreadable project id becomes 0 and is treated as belonging to the shown
    // project. With project 3 shown, a result for 7 is handed on, while one without an id is
    // handled here.
    const qint64 result_project = whole_number(result.value(QStringLiteral("project_id"))).value_or(0);
    const qint64 shown_project = current_project ? current_project->id : 0;
    if (result_project > 0 && result_project != shown_project) {
        Q_EMIT semantic_note_result_requested(QVariantMap(result));
        return;
    }
    // A key that is present but holds a null value counts as absent.
    const auto has = [&result](const char* key) {
        const QVariant value = result.value(QString::fromLatin1(key));
        return value.isValid() && !value.isNull();
    };
    // A note tied to a source page opens that page; if either value is missing, the result is
    // tried as a project note below.
    if (has("source_id") && has("page_number")) {
        if (!current_project)
            return;
        // Declared outside the `try` so that the signal is emitted after it: an exception from a
        // connected slot is not mistaken for a bad result.
        SemanticOpenTarget target;
        try {
            target = SemanticOpenTarget::from_result(result, current_project->id);
        } catch (const std::exception& failure) {
            // A note result whose source or page is no number has nowhere to open.
            Logger(QStringLiteral("velmoran.ui.project_view"))
                .exception(LogLevel::Warning, QStringLiteral("Could not open the semantic note result"), failure);
            return;
        }
        Q_EMIT semantic_result_requested(target);
        return;
    }
    if (result.value(QStringLiteral("content_type")).toString() != QLatin1String("project_note"))
        return;
    // Behind the viewer the notes tab would open out of sight: the main window brings this view
    // forward first and hands the result back.
    if (window() != this && window()->isVisible() && !isVisible()) {
        Q_EMIT semantic_note_result_requested(QVariantMap(result));
        return;
    }

    _side_panel_user_visible = true;
    _apply_side_panel_layout();
    // Index 2 is the notes tab; the clear menu and `_clear_side_panel_content` rely on the same
    // order.
    side_panel_tabs->setCurrentIndex(2);
    QTextEdit* editor = project_notes_panel->editor;
    editor->setFocus(Qt::OtherFocusReason);
    const QString passage = text::strip(result.value(QStringLiteral("chunk_text")).toString());
    if (passage.isEmpty())
        return;
    // `find` searches forward from the cursor, so it has to start at the top or a passage above
    // the cursor would be missed. `textCursor` returns a copy, which takes effect only when set
    // back.
    QTextCursor cursor = editor->textCursor();
    cursor.movePosition(QTextCursor::Start);
    editor->setTextCursor(cursor);
    // Without FindCaseSensitively the search ignores letter case.
    if (!editor->find(text::left(passage, NOTE_SEARCH_PREFIX))) {
        // If the notes no longer contain the passage, the editor is left at the top with nothing
        // selected.
        cursor.movePosition(QTextCursor::Start);
        editor->setTextCursor(cursor);
    }
}

// ---- Adding a source of another project ----------------------------------------------------------

void ProjectView::_open_add_from_project_dialog()
{
    if (!current_project)
        return;
    // Copied before the dialog runs its event loop, so the source is linked to the project the
    // dialog was opened for.
    const qint64 project_id = current_project->id;
    std::optional<qint64> chosen;
    if (_entry_dialogs.choose_source_from_project) {
        chosen = _entry_dialogs.choose_source_from_project(project_id);
    } else {
        AddFromProjectDialog dialog(project_id, window());
        center_dialog_over_parent(&dialog);
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.selected_source_id;
    }
    if (!chosen)
        return;
    // A false return is reported to the user as a link that already exists.
    if (!LibraryManager::add_existing_source_to_project(project_id, *chosen)) {
        show_information(window(), tr_key("already_added"), tr_key("source_already_linked_project"));
        return;
    }
    // The link is made first and checked afterwards; if the requirements are not met, it is taken
    // back and neither the refresh nor the signal follows.
    if (!ensure_project_source_translation_requirements(window(), project_id, *chosen, current_project)) {
        // The source itself stays: the other project still holds it.
        LibraryManager::remove_source_from_project(project_id, *chosen);
        return;
    }
    // The rows are read on a worker, so `library_changed` goes out before the new card appears.
    refresh_sources();
    Q_EMIT library_changed();
}

// ---- Context menus -------------------------------------------------------------------------------

void ProjectView::_show_library_background_context_menu(QWidget* source_widget, const QPoint& position)
{
    if (!current_project)
        return;
    QWidget* origin = source_widget ? source_widget : cards_container;
    // The click may come from different widgets, so it goes through global coordinates to reach
    // those of the card container.
    const QPoint global = origin->mapToGlobal(position);
    const QPoint in_container = cards_container->mapFromGlobal(global);
    // `childAt` gives the deepest widget, such as a label inside a card, so the parents are
    // climbed until a card or the container is met. Over a card this menu does not open.
    for (QWidget* w = cards_container->childAt(in_container); w && w != cards_container; w = w->parentWidget()) {
        if (qobject_cast<SourceCard*>(w))
            return;
    }
    QMenu menu(this);
    _apply_context_menu_style(&menu);
    QAction* add_pdf = menu.addAction(tr_key("add_pdf"));
    QAction* add_from_project = menu.addAction(tr_key("add_from_another_project"));
    // A null point means exactly (0, 0) and is replaced by the cursor position. A dismissed menu
    // returns null, which matches neither action.
    QAction* chosen = menu.exec(global.isNull() ? QCursor::pos() : global);
    if (chosen == add_pdf)
        _open_file_dialog();
    else if (chosen == add_from_project)
        _open_add_from_project_dialog();
}

void ProjectView::_open_side_panel_tab_context_menu(const QPoint& position)
{
    if (!current_project)
        return;
    QTabBar* tabs = side_panel_tabs->tabBar();
    const int index = tabs->tabAt(position);
    // `tabAt` gives -1 beside the tabs. The upper bound keeps the index within `KEYS`.
    if (index < 0 || index > 2)
        return;
    // Ordered by tab index; a moved or added tab must be changed here, in the confirmation and in
    // the clearing switch together.
    static const char* const KEYS[] = {"clear_bibliography_content", "clear_citation_history", "clear_project_notes"};
    QMenu menu(this);
    _apply_context_menu_style(&menu);
    QAction* clear = menu.addAction(tr_key(KEYS[index]));
    if (menu.exec(tabs->mapToGlobal(position)) == clear)
        _clear_side_panel_content(index);
}

bool ProjectView::_confirm_source_removal(qint64 source_id)
{
    if (!current_project)
        return false;
    SourceRemovalImpact impact;
    // If the losses cannot be determined, the error is reported and the answer is no, so nothing
    // is removed on an unknown cost.
    try {
        impact = LibraryManager::source_removal_impact(current_project->id, source_id);
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
        return false;
    }
    QString title;
    // The record pointer is used only within this block and the title is copied, because the list
    // may be replaced while the question is open. A blank title gives way to the file name; an
    // unlisted source leaves it empty.
    if (const SourceCardRecord* listed = _find_source(source_id)) {
        const SourceRecord& source = listed->source.source;
        title = text::strip(source.title.value_or(QString()));
        if (title.isEmpty())
            title = QFileInfo(source.file_path).fileName();
    }
    QStringList detail{filled("remove_from_project_confirm_detail",
                              {{QStringLiteral("citations"), QString::number(impact.citations)},
                               {QStringLiteral("highlights"), QString::number(impact.highlights)},
                               {QStringLiteral("notes"), QString::number(impact.notes)}})};
    if (impact.deletes_library_file)
        detail << tr_key("remove_from_project_confirm_file");
    return confirm_loss(this, tr_key("delete_source_title"),
                        filled("remove_from_project_confirm", {{QStringLiteral("title"), title}}),
                        detail.join(QStringLiteral("\n\n")), tr_key("remove_from_project"));
}

bool ProjectView::_confirm_side_panel_clear(int tab_index)
{
    // Without a project there is nothing to lose, so the answer is yes, unlike in
    // `_confirm_source_removal`, which refuses.
    if (!current_project)
        return true;
    const text::Placeholders project{{QStringLiteral("project"), current_project->name}};
    if (tab_index == 1) {
        qint64 count = 0;
        // A count that cannot be read counts as a refusal, not as zero, which would let the
        // clearing go ahead without a question.
        try {
            count = LibraryManager::project_citation_count(current_project->id);
        } catch (...) {
            error_handler::global_exception_handler(std::current_exception());
            return false;
        }
        if (count == 0)
            return true;
        text::Placeholders values = project;
        values.insert(QStringLiteral("count"), QString::number(count));
        return confirm_loss(this, tr_key("clear_citation_history"), filled("clear_citation_history_confirm", values),
                            QString(), tr_key("delete"));
    }
    if (tab_index == 2) {
        if (!project_notes_panel->has_text())
            return true;
        return confirm_loss(this, tr_key("clear_project_notes"), filled("clear_project_notes_confirm", project),
                            QString(), tr_key("delete"));
    }
    // The bibliography tab falls through to here and is cleared without a question.
    return true;
}

void ProjectView::_clear_side_panel_content(int tab_index)
{
    // A refusal ends without a toast. A yes given because there was nothing to lose still goes on,
    // and the clearing call's result picks the toast.
    if (!_confirm_side_panel_clear(tab_index))
        return;
    bool cleared = false;
    // Set by each case that reaches the toast; any other index returns in `default`, so `tr_key`
    // does not receive null.
    const char* done_key = nullptr;
    switch (tab_index) {
    case 0:
        cleared = bibliography_panel->clear_display();
        done_key = "bibliography_content_cleared";
        break;
    case 1:
        cleared = citation_history_panel->clear_all_citations() > 0;
        done_key = "citation_history_cleared";
        break;
    case 2:
        cleared = project_notes_panel->clear_notes();
        done_key = "project_notes_cleared";
        break;
    default:
        return;
    }
    if (cleared)
        _show_toast(tr_key(done_key), QStringLiteral("success"), 1500);
    else
        _show_toast(tr_key("nothing_to_clear"), QStringLiteral("warning"), 1500);
}

} // namespace velmoran
