// Highlights and sticky notes of the viewer: creating, undoing, removing and clearing highlights,
// the one-shot note tool, note placement and editing, the option menus and the notes export.
#include "ui/components/pdf_viewer.h"

#include "core/annotation_manager.h"
#include "core/error_handler.h"
#include "core/export_location.h"
#include "core/export_manager.h"
#include "core/i18n.h"
#include "core/log.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/note_editor_dialog.h"
#include "ui/components/pdf_annotations.h"
#include "ui/components/pdf_viewer_services.h"
#include "ui/icons.h"
#include "util/text.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QToolTip>

#include <algorithm>

namespace velmoran {

namespace {

const Logger pdf_viewer_annotations_log(QStringLiteral("ui.pdf_viewer.annotations"));

const QString ANNOTATION_ICON_COLOR = QStringLiteral("#4F46E5");
const QString SOURCE_FILE_TARGET_MESSAGE =
    QStringLiteral("The export target is a Velmoran source file. Choose a different path.");

} // namespace

// ---- Wiring ----

void PDFViewer::_build_annotation_tools()
{
    // The widget-with-children context lets the shortcut fire while focus lies in this viewer or
    // one of its descendants, so several viewers in one window do not compete for the same keys.
    // The true passed below narrows it further, to focus on a page.
    _undo_shortcut = new QShortcut(QKeySequence::Undo, this);
    _undo_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(_undo_shortcut, &QShortcut::activated, this, [this]() { _undo_last_highlight(true); });
    _note_escape_shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    _note_escape_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    // Escape starts disabled and is switched on by _set_note_tool_active while the note tool is
    // armed. Left enabled, it would take the key from other uses of Escape in the viewer.
    _note_escape_shortcut->setEnabled(false);
    connect(_note_escape_shortcut, &QShortcut::activated, this,
            [this]() { _set_note_tool_active(false, QStringLiteral("escape")); });

    connect(highlight_button, &QPushButton::clicked, this, &PDFViewer::_create_highlight_from_selection);
    // The toggled signal also fires when code calls setChecked, which is why _set_note_tool_active
    // blocks the button's signals before it sets the state.
    connect(add_note_button, &QPushButton::toggled, this, &PDFViewer::_toggle_note_mode);
    connect(annotation_options_button, &QPushButton::clicked, this, &PDFViewer::_show_annotation_options_menu);
    // Qt emits customContextMenuRequested under this policy alone; without it the two connections
    // below would stay silent.
    highlight_button->setContextMenuPolicy(Qt::CustomContextMenu);
    add_note_button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(highlight_button, &QWidget::customContextMenuRequested, this, &PDFViewer::_show_highlight_options_menu);
    connect(add_note_button, &QWidget::customContextMenuRequested, this, &PDFViewer::_show_note_options_menu);
    _refresh_annotation_icons();
}

// Links a page canvas to the viewer. The canvas merely asks: the handlers change the stored
// annotations first and tell the canvas to redraw after that succeeded, so a page does not show a
// change that failed to be stored.
void PDFViewer::_connect_page_annotations(PDFPageLabel* canvas)
{
    connect(canvas, &PDFPageLabel::highlight_remove_requested, this, &PDFViewer::_handle_highlight_removed);
    connect(canvas, &PDFPageLabel::note_clicked, this, &PDFViewer::_handle_note_clicked);
    connect(canvas, &PDFPageLabel::note_requested, this, &PDFViewer::_handle_note_requested);
}

void PDFViewer::_refresh_annotation_icons()
{
    const QSize icon_size(16, 16);
    highlight_button->setIcon(build_stroke_icon(QStringLiteral("highlight"), ANNOTATION_ICON_COLOR, 16, 1.55));
    add_note_button->setIcon(build_stroke_icon(QStringLiteral("note"), ANNOTATION_ICON_COLOR, 16, 1.55));
    annotation_options_button->setIcon(
        build_stroke_icon(QStringLiteral("more_horizontal"), ANNOTATION_ICON_COLOR, 16, 1.55));
    for (QPushButton* button : {highlight_button, add_note_button, annotation_options_button})
        button->setIconSize(icon_size);
}

void PDFViewer::_refresh_toolbar_button_styles()
{
    // Every selection change and every opening comes here; re-styling runs the application's
    // whole sheet against the buttons, so only a state that turned since the last time pays.
    const std::array<bool, 3> state = {highlight_button->isEnabled(), add_note_button->isEnabled(),
                                       add_note_button->isChecked()};
    if (_styled_toolbar_state == state)
        return;
    _styled_toolbar_state = state;
    // Both buttons are re-styled when one of the three flags turns. Arming the note tool, for
    // instance, turns the checked flag while both enabled flags may stay as they were.
    for (QPushButton* button : {highlight_button, add_note_button})
        refresh_dynamic_style(button);
}

// Takes an exception_ptr so that the catch (...) blocks of this class can hand on whatever was
// thrown, without knowing its type.
void PDFViewer::_report_annotation_failure(const std::exception_ptr& failure)
{
    error_handler::global_exception_handler(failure);
}

void PDFViewer::_emit_index_refresh_requested()
{
    // The signal carries both ids, so a document that lacks either one sends nothing. Callers come
    // here after storage, the in-memory records and the canvases have been changed, so a receiver
    // finds the new state.
    if (!_source_id || !project_source_id)
        return;
    Q_EMIT index_refresh_requested(*_source_id, *project_source_id);
}

// Counts the records held in memory, without asking storage. The menu entries and the confirmation
// text depend on this number, so _highlights_by_page has to follow each stored change.
int PDFViewer::_highlight_count() const
{
    int count = 0;
    for (const HighlightRecords& records : _highlights_by_page)
        count += static_cast<int>(records.size());
    return count;
}

int PDFViewer::_note_count() const
{
    int count = 0;
    for (const NoteRecords& records : _notes_by_page)
        count += static_cast<int>(records.size());
    return count;
}

// ---- Colour ----

void PDFViewer::_set_highlight_color(const QString& color)
{
    const QColor parsed = QColor::fromString(color);
    // A text that does not parse as a colour leaves the current colour in place.
    if (!parsed.isValid())
        return;
    _highlight_color = parsed;
    // The colour is kept opaque and the opacity lives in its own field. The highlight menu
    // compares presets with this colour directly, so an alpha left in here would make an opaque
    // preset look unchecked.
    _highlight_color.setAlpha(255);
}

void PDFViewer::_set_highlight_opacity(double value)
{
    // Out-of-range values are pulled to the nearest limit: 0.05 becomes 0.1 and 1.5 becomes 1.0,
    // so a highlight cannot become fully invisible.
    _highlight_opacity = std::clamp(value, 0.1, 1.0);
}

QColor PDFViewer::_current_highlight_color() const
{
    QColor color = _highlight_color;
    // The alpha is read back from the same text that a new highlight gets as its colour, so
    // whatever rounding that text applies shows here as well.
    color.setAlpha(QColor::fromString(highlight_color_text(_highlight_color, _highlight_opacity)).alpha());
    return color;
}

// ---- Highlights ----

int PDFViewer::_count_matching_highlights(int page_index, const text_selection::PageFractionRect& rect,
                                          const QString& text) const
{
    int count = 0;
    // value() gives an empty list for a page without highlights and adds no entry to the map,
    // which this const method could not do anyway.
    for (const HighlightRecord& highlight : _highlights_by_page.value(page_index))
        if (is_duplicate_highlight(highlight, rect.x0, rect.y0, rect.x1, rect.y1, text))
            ++count;
    return count;
}

// Ends a selection that was turned into highlights or found to hold nothing new. The button state
// is refreshed last, after the selections on the pages and the cross-page list are gone. It is not
// called when storing fails, so the selection survives for another try.
void PDFViewer::_finish_highlight_selection(const QList<PDFPageLabel*>& pages)
{
    for (PDFPageLabel* canvas : pages)
        canvas->clear_selection();
    _cross_page_selection_pages.clear();
    _clear_cross_page_selection_preview();
    _update_highlight_button_state();
}

// Works in three stages: it gathers one entry per selected line segment from the pages with a
// selection, stores them as one batch, then publishes the records with their new ids to the map,
// the canvases and the undo history. Nothing visible changes before the batch is stored.
void PDFViewer::_create_highlight_from_selection()
{
    if (!project_source_id)
        return;
    QList<PDFPageLabel*> pages;
    for (PDFPageLabel* canvas : _canvases())
        if (canvas->has_selection())
            pages.append(canvas);
    if (pages.isEmpty())
        return;

    // Computed once, so that the whole batch shares one colour and opacity.
    const QString color = highlight_color_text(_highlight_color, _highlight_opacity);
    std::vector<HighlightInput> batch;
    QList<HighlightRecord> records;
    bool duplicate_skipped = false;
    for (PDFPageLabel* canvas : std::as_const(pages)) {
        const QString page_text = canvas->selected_text();
        if (page_text.isEmpty())
            continue;
        // This zero-based index is stored as page_number and also serves as the key of
        // _highlights_by_page and the position in page_widgets.
        const int page = canvas->page_index();
        for (const auto& [rect, line_text] : canvas->selected_segments_ratios()) {
            // A segment without text of its own takes the page's whole selected text, so the
            // stored highlight does not end up with an empty text.
            const QString text = line_text.isEmpty() ? page_text : line_text;
            if (_count_matching_highlights(page, rect, text) > 0) {
                duplicate_skipped = true;
                continue;
            }
            // batch and records grow together, one entry each, because the ids that come back are
            // matched to the records by position.
            batch.push_back({page, rect.x0, rect.y0, rect.x1, rect.y1, text, color});
            HighlightRecord record;
            record.project_source_id = *project_source_id;
            record.page_number = page;
            record.rect_x0 = rect.x0;
            record.rect_y0 = rect.y0;
            record.rect_x1 = rect.x1;
            record.rect_y1 = rect.y1;
            record.highlighted_text = text;
            record.color = color;
            records.append(record);
        }
    }
    const QString notice = _localized_or(I18n::instance(), QStringLiteral("highlight_already_exists"),
                                         QStringLiteral("This selection is already highlighted."));
    // Reached when the segments were all duplicates or the selected pages gave no text. The
    // selection is dropped in both cases, but the notice appears for duplicates alone.
    if (batch.empty()) {
        _finish_highlight_selection(pages);
        if (duplicate_skipped)
            _show_annotation_notice(notice);
        return;
    }

    QList<qint64> ids;
    try {
        // Storage goes first. If it throws, the map, the canvases and the history are untouched
        // and the selection is still there.
        ids = AnnotationManager::add_highlights_batch(*project_source_id, batch);
    } catch (...) {
        _report_annotation_failure(std::current_exception());
        return;
    }

    HighlightOperation operation;
    // Ids are paired with records by index. The second bound stops the loop if fewer ids than
    // records came back, so no record enters the view without an id.
    for (qsizetype i = 0; i < records.size() && i < ids.size(); ++i) {
        HighlightRecord record = records.at(i);
        record.id = ids.at(i);
        const int page = static_cast<int>(record.page_number);
        _highlights_by_page[page].append(record);
        if (PDFPageLabel* canvas = page_widgets.value(page))
            canvas->add_highlight(record);
        operation.append({page, record.id});
    }
    // One press of the button makes one history entry: a selection of three lines gives three
    // records but is taken back by a single undo.
    _highlight_history.append(operation);
    _finish_highlight_selection(pages);
    _emit_index_refresh_requested();
    if (duplicate_skipped)
        _show_annotation_notice(notice);
}

void PDFViewer::_undo_last_highlight(bool require_canvas_focus)
{
    if (_highlight_history.isEmpty())
        return;
    // The shortcut passes true, so the undo keys pressed with focus on something other than a page
    // delete nothing. The menu entry passes false, since choosing it is already an explicit
    // request.
    if (require_canvas_focus && !qobject_cast<PDFPageLabel*>(QApplication::focusWidget()))
        return;
    // A copy is needed: the entry is taken off the history below, and _remove_highlight_from_view
    // edits the history too, while the loop still walks this operation.
    const HighlightOperation operation = _highlight_history.last();
    QList<qint64> ids;
    for (const auto& entry : operation)
        ids.append(entry.second);
    try {
        AnnotationManager::delete_highlights_batch(ids);
    } catch (...) {
        // The operation stays on the history, so the undo can be tried again.
        _report_annotation_failure(std::current_exception());
        return;
    }
    // Taken off after the delete succeeded and before the view is updated, so the pruning in
    // _remove_highlight_from_view has just the older operations left to look through.
    _highlight_history.removeLast();
    for (const auto& [page, id] : operation)
        _remove_highlight_from_view(page, id);
    _emit_index_refresh_requested();
}

void PDFViewer::_handle_highlight_removed(int page_index, int highlight_id)
{
    _remove_highlight_by_id(page_index, highlight_id);
}

void PDFViewer::_remove_highlight_by_id(int page_index, qint64 highlight_id)
{
    try {
        // The record leaves storage before it leaves the view; on failure the highlight stays
        // visible and in the undo history.
        AnnotationManager::delete_highlight(highlight_id);
    } catch (...) {
        _report_annotation_failure(std::current_exception());
        return;
    }
    _remove_highlight_from_view(page_index, highlight_id);
    _emit_index_refresh_requested();
}

void PDFViewer::_remove_highlight_from_view(int page_index, qint64 highlight_id)
{
    // find() is used instead of operator[], which would insert an empty entry for a page that has
    // no highlights.
    auto found = _highlights_by_page.find(page_index);
    if (found != _highlights_by_page.end())
        found->removeIf([highlight_id](const HighlightRecord& record) { return record.id == highlight_id; });
    if (PDFPageLabel* canvas = page_widgets.value(page_index))
        canvas->remove_highlight(highlight_id);
    // A highlight removed by hand must also leave the undo history, or a later undo would ask
    // storage to delete an id that is already gone.
    for (HighlightOperation& operation : _highlight_history)
        operation.removeIf([highlight_id](const std::pair<int, qint64>& entry) { return entry.second == highlight_id; });
    // Emptied operations are dropped so that an undo does not spend itself on nothing. With the
    // history {7, 8}, {9}, removing 9 by hand leaves {7, 8}, and the next undo takes back those
    // two.
    _highlight_history.removeIf([](const HighlightOperation& operation) { return operation.isEmpty(); });
}

void PDFViewer::_clear_all_highlights()
{
    if (!project_source_id)
        return;
    const int count = _highlight_count();
    if (count == 0)
        return;
    if (!_confirm_annotation_clear(I18n::instance().t(QStringLiteral("clear_all_highlights_in_pdf")),
                                   QStringLiteral("clear_highlights_confirmation"),
                                   QStringLiteral("Remove {count} highlights from {name}?"), count))
        return;
    try {
        AnnotationManager::clear_highlights(*project_source_id);
    } catch (...) {
        _report_annotation_failure(std::current_exception());
        return;
    }
    _highlights_by_page.clear();
    // The ids in the history were deleted with the highlights, so there is nothing left that an
    // undo could take back.
    _highlight_history.clear();
    for (PDFPageLabel* canvas : _canvases())
        canvas->set_highlights({});
    _emit_index_refresh_requested();
}

bool PDFViewer::_confirm_annotation_clear(const QString& title, const QString& message_key, const QString& fallback,
                                          int count)
{
    const QString name = file_path.isEmpty() ? QStringLiteral("PDF") : QFileInfo(file_path).fileName();
    const text::Placeholders values{{QStringLiteral("count"), QString::number(count)},
                                    {QStringLiteral("name"), name}};
    const QString pattern = _localized_or(I18n::instance(), message_key, fallback);
    // Falls back in steps: the translated pattern, then the English one, then the English text
    // with its placeholders unfilled. With a count of 3 and the name report.pdf, the English
    // pattern gives "Remove 3 highlights from report.pdf?".
    const QString message =
        text::format_named(pattern, values).value_or(text::format_named(fallback, values).value_or(fallback));
    QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::Yes | QMessageBox::Cancel, this);
    // The file name is the user's: shown as typed, never as markup.
    box.setTextFormat(Qt::PlainText);
    // Enter and Escape both land on Cancel, so removing annotations takes a deliberate choice of
    // Yes.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    viewer_services::apply_popup_theme_compat(&box);
    return box.exec() == QMessageBox::Yes;
}

void PDFViewer::_show_annotation_notice(const QString& message)
{
    // The options button can be hidden, and a tip needs a visible place to hang from; the
    // highlight button then stands in.
    QWidget* anchor = annotation_options_button && annotation_options_button->isVisible()
                          ? static_cast<QWidget*>(annotation_options_button)
                          : static_cast<QWidget*>(highlight_button);
    if (!anchor)
        return;
    const QPoint position = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    // The empty rectangle sets no area that the pointer must stay inside, so the given time
    // decides how long the notice stays.
    QToolTip::showText(position, message, anchor, QRect(), ANNOTATION_NOTICE_MS);
}

// ---- Menus ----

void PDFViewer::_populate_highlight_options_menu(QMenu* menu)
{
    I18n& translator = I18n::instance();
    add_menu_header(menu, _localized_or(translator, QStringLiteral("highlight_color"), QStringLiteral("Highlight color")));
    for (qsizetype i = 0; i < HIGHLIGHT_PRESET_COLORS.size(); ++i) {
        const QString preset = HIGHLIGHT_PRESET_COLORS.at(i);
        // Labels are looked up by the preset's index, so HIGHLIGHT_COLOR_LABELS must keep the
        // order of HIGHLIGHT_PRESET_COLORS and have an entry for each preset.
        const auto& [key, fallback] = HIGHLIGHT_COLOR_LABELS.at(i);
        QAction* action = menu->addAction(_localized_or(translator, key, fallback));
        action->setCheckable(true);
        action->setChecked(QColor::fromString(preset) == _highlight_color);
        // The preset is captured by value because the loop variable is gone by the time the action
        // is triggered.
        connect(action, &QAction::triggered, this, [this, preset]() { _set_highlight_color(preset); });
    }
    add_menu_header(menu, translator.t(QStringLiteral("opacity")));
    for (const double preset : HIGHLIGHT_OPACITY_PRESETS) {
        // The small addend guards the cut to an integer: 0.29 * 100.0 comes out just below 29 in
        // binary floating point and would otherwise be shown as 28%.
        QAction* action = menu->addAction(QString::number(static_cast<int>(preset * 100.0 + 1e-9)) + QLatin1Char('%'));
        action->setCheckable(true);
        // Compared with a tolerance, since an opacity is a double and exact equality would be
        // fragile.
        action->setChecked(std::abs(_highlight_opacity - preset) <= 0.001);
        connect(action, &QAction::triggered, this, [this, preset]() { _set_highlight_opacity(preset); });
    }
    menu->addSeparator();
    QAction* undo = menu->addAction(
        _localized_or(translator, QStringLiteral("undo_last_highlight"), QStringLiteral("Undo last highlight")));
    undo->setEnabled(!_highlight_history.isEmpty());
    connect(undo, &QAction::triggered, this, [this]() { _undo_last_highlight(false); });
    QAction* clear = menu->addAction(translator.t(QStringLiteral("clear_all_highlights_in_pdf")));
    clear->setEnabled(_highlight_count() > 0);
    connect(clear, &QAction::triggered, this, &PDFViewer::_clear_all_highlights);
}

// Fills a menu that the caller owns, so the note button's context menu and the combined options
// menu share the same entries. Export and clear are both disabled while no note is held in memory.
void PDFViewer::_populate_note_options_menu(QMenu* menu)
{
    I18n& translator = I18n::instance();
    const bool has_notes = _note_count() > 0;
    QAction* export_notes = menu->addAction(translator.t(QStringLiteral("export_notes_txt")));
    export_notes->setEnabled(has_notes);
    connect(export_notes, &QAction::triggered, this, &PDFViewer::_export_notes_to_txt);
    QAction* clear = menu->addAction(translator.t(QStringLiteral("clear_all_notes_in_pdf")));
    clear->setEnabled(has_notes);
    connect(clear, &QAction::triggered, this, &PDFViewer::_clear_all_notes);
}

void PDFViewer::_show_highlight_options_menu(const QPoint& position)
{
    if (!project_source_id)
        return;
    // The menu lives on the stack: exec() blocks until it closes, and the actions belong to the
    // menu and go with it.
    QMenu menu(this);
    _populate_highlight_options_menu(&menu);
    // The requested position is relative to the button, so it has to be mapped through that same
    // button.
    menu.exec(highlight_button->mapToGlobal(position));
}

void PDFViewer::_show_note_options_menu(const QPoint& position)
{
    if (!project_source_id)
        return;
    QMenu menu(this);
    _populate_note_options_menu(&menu);
    menu.exec(add_note_button->mapToGlobal(position));
}

void PDFViewer::_show_annotation_options_menu()
{
    if (!project_source_id)
        return;
    I18n& translator = I18n::instance();
    QMenu menu(this);
    add_menu_header(&menu, translator.t(QStringLiteral("highlight")));
    _populate_highlight_options_menu(&menu);
    menu.addSeparator();
    add_menu_header(&menu, translator.t(QStringLiteral("note")));
    _populate_note_options_menu(&menu);
    menu.exec(annotation_options_button->mapToGlobal(annotation_options_button->rect().bottomLeft()));
}

// ---- Note tool ----

void PDFViewer::_toggle_note_mode(bool enabled)
{
    _set_note_tool_active(enabled, QStringLiteral("button"));
}

// Keeps the note tool armed in at most one viewer, through the _armed_note_viewer pointer that
// viewers share. Disarming the other one passes false and so does not come back here, which rules
// out a loop.
void PDFViewer::_claim_annotation_focus()
{
    PDFViewer* armed = _armed_note_viewer.data();
    if (armed && armed != this)
        armed->_set_note_tool_active(false, QStringLiteral("pane-change"));
}

void PDFViewer::_set_note_tool_active(bool enabled, const QString& reason)
{
    Q_UNUSED(reason); // names the cause for readers of a trace; it changes nothing
    // A request to arm is granted only with a project link, a page count and existing canvases.
    // Otherwise the method runs on as a disarm, which also pops the pressed button back up.
    const bool armed = enabled && project_source_id.has_value() && page_count > 0 && !page_widgets.isEmpty();
    if (armed) {
        _claim_annotation_focus();
        for (PDFPageLabel* canvas : _canvases())
            canvas->clear_selection();
    }
    _annotation_tool_mode = armed ? AnnotationToolMode::Note : AnnotationToolMode::None;
    if (add_note_button) {
        // Without the blocker, setChecked would emit toggled, and _toggle_note_mode would call
        // this method again from inside itself.
        const QSignalBlocker blocker(add_note_button);
        add_note_button->setChecked(armed);
    }
    if (_note_escape_shortcut)
        _note_escape_shortcut->setEnabled(armed);
    for (PDFPageLabel* canvas : _canvases())
        canvas->set_note_mode(armed);
    // The shared pointer is set after the claim above has disarmed the former holder. A viewer
    // that disarms clears it only when it points to itself, so it cannot wipe out another viewer's
    // claim.
    if (armed)
        _armed_note_viewer = this;
    else if (_armed_note_viewer.data() == this)
        _armed_note_viewer.clear();
    if (highlight_button) {
        _update_highlight_button_state();
        _refresh_toolbar_button_styles();
    }
}

// ---- Notes ----

std::optional<NoteRecord> PDFViewer::_find_note(int page_index, qint64 note_id) const
{
    // Hands back a copy, so a caller can hold the note across an open dialog while the list itself
    // changes.
    for (const NoteRecord& note : _notes_by_page.value(page_index))
        if (note.id == note_id)
            return note;
    return std::nullopt;
}

void PDFViewer::_handle_note_requested(int page_index, double pos_x, double pos_y)
{
    Q_EMIT note_placement_requested();
    // The tool is one-shot: it is disarmed before the editor opens, so cancelling the editor
    // leaves it off as well.
    _set_note_tool_active(false, QStringLiteral("placement"));
    if (!project_source_id || page_index < 0 || page_index >= page_widgets.size())
        return;
    // Remembered by value, to be compared with project_source_id once the dialog has closed.
    const qint64 link = *project_source_id;
    QString text;
    // The colour follows the number of notes already on the page and wraps around. If there were
    // four colours, a page with five notes would give 5 % 4 = 1, the second colour.
    const QString color =
        NOTE_MARKER_COLORS.at(static_cast<int>(_notes_by_page.value(page_index).size() % NOTE_MARKER_COLORS.size()));
    NoteRecord note;
    for (;;) {
        NoteEditorDialog dialog(text, this, true);
        if (dialog.exec() != QDialog::Accepted)
            return;
        text = dialog.note_text();
        // The editor's loop may have seen another document loaded into this pane.
        if (text.isEmpty() || project_source_id != link || page_index >= page_widgets.size())
            return;
        try {
            // The id comes from storage; the rest of the record is filled in below, after the
            // loop. Until this call succeeds neither the map nor the page knows of the note.
            note.id = AnnotationManager::add_note(link, page_index, text, pos_x, pos_y, color);
            break;
        } catch (...) {
            // What was typed is not lost: the editor opens again with it.
            _report_annotation_failure(std::current_exception());
        }
    }
    note.project_source_id = link;
    note.page_number = page_index;
    note.note_text = text;
    note.color = color;
    note.pos_x = pos_x;
    note.pos_y = pos_y;
    _notes_by_page[page_index].append(note);
    if (PDFPageLabel* canvas = page_widgets.value(page_index))
        canvas->add_note(note);
    _emit_index_refresh_requested();
}

void PDFViewer::_handle_note_clicked(int page_index, int note_id)
{
    // The claim disarms another viewer but skips this one, so the next call is needed to switch
    // off this viewer's own tool.
    _claim_annotation_focus();
    _set_note_tool_active(false, QStringLiteral("marker"));
    _open_note_editor(page_index, note_id);
}

void PDFViewer::_open_note_editor(int page_index, qint64 note_id)
{
    const std::optional<NoteRecord> note = _find_note(page_index, note_id);
    if (!note)
        return;
    QString text = note->note_text;
    for (;;) {
        NoteEditorDialog dialog(text, this, false);
        const int result = dialog.exec();
        // The editor's loop may have seen the note's document unloaded or the note deleted.
        if (!_find_note(page_index, note_id))
            return;
        // Looked up after the dialog has closed, because the page widgets may have changed while
        // its event loop ran.
        PDFPageLabel* canvas = page_widgets.value(page_index);
        // Checked before the result code, so a requested deletion is carried out whichever code
        // the dialog returned.
        if (dialog.delete_requested()) {
            try {
                AnnotationManager::delete_note(note_id);
            } catch (...) {
                _report_annotation_failure(std::current_exception());
                // A failed deletion ends here with the note unchanged, unlike a failed save, which
                // reopens the editor because typed text is at stake.
                return;
            }
            _notes_by_page[page_index].removeIf([note_id](const NoteRecord& record) { return record.id == note_id; });
            if (canvas)
                canvas->remove_note(note_id);
            _emit_index_refresh_requested();
            return;
        }
        if (result != QDialog::Accepted)
            return;
        text = dialog.note_text();
        try {
            AnnotationManager::update_note(note_id, text);
        } catch (...) {
            // What was typed is not lost: the editor opens again with it.
            _report_annotation_failure(std::current_exception());
            continue;
        }
        // Starts from the copy taken before the editor opened, so id, position and colour carry
        // over and the text alone is replaced.
        NoteRecord updated = *note;
        updated.note_text = text;
        for (NoteRecord& record : _notes_by_page[page_index]) {
            if (record.id == note_id) {
                record = updated;
                break;
            }
        }
        if (canvas)
            canvas->update_note(updated);
        _emit_index_refresh_requested();
        return;
    }
}

void PDFViewer::_clear_all_notes()
{
    if (!project_source_id)
        return;
    const int count = _note_count();
    if (count == 0)
        return;
    if (!_confirm_annotation_clear(I18n::instance().t(QStringLiteral("clear_all_notes_in_pdf")),
                                   QStringLiteral("clear_notes_confirmation"),
                                   QStringLiteral("Remove {count} notes from {name}?"), count))
        return;
    try {
        AnnotationManager::clear_notes(*project_source_id);
    } catch (...) {
        _report_annotation_failure(std::current_exception());
        return;
    }
    // Notes have no entries in the undo history, so emptying the map and the canvases is enough
    // here.
    _notes_by_page.clear();
    for (PDFPageLabel* canvas : _canvases())
        canvas->set_notes({});
    _emit_index_refresh_requested();
}

void PDFViewer::_show_export_failure(const QString& message)
{
    I18n& translator = I18n::instance();
    const QString pattern = _localized_or(translator, QStringLiteral("export_failed_with_error"),
                                          QStringLiteral("Export failed: {error}"));
    const text::Placeholders values{{QStringLiteral("error"), message}};
    // value_or evaluates its argument even when the translated pattern worked, so value() on the
    // English pattern runs on each call. That pattern may therefore name no placeholder missing
    // from values.
    const QString text = text::format_named(pattern, values)
                             .value_or(text::format_named(QStringLiteral("Export failed: {error}"), values).value());
    QMessageBox box(QMessageBox::Warning, translator.t(QStringLiteral("export_notes_txt")), text, QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    viewer_services::apply_popup_theme_compat(&box);
    box.exec();
}

void PDFViewer::_export_notes_to_txt()
{
    if (!project_source_id)
        return;
    // The notes are copied before the file dialog opens, so the export holds them as they were
    // when the command was chosen.
    QList<NoteRecord> notes;
    for (auto it = _notes_by_page.cbegin(); it != _notes_by_page.cend(); ++it) // pages ascending
        notes.append(it.value());
    if (notes.isEmpty())
        return;

    I18n& translator = I18n::instance();
    QString initial;
    try {
        initial = ExportLocationService::initial_path(QStringLiteral("pdf-notes.txt"));
    } catch (const std::exception& error) {
        pdf_viewer_annotations_log.warning(QStringLiteral("No export folder to propose: %1").arg(QString::fromUtf8(error.what())));
        // Without a usable folder the bare file name is proposed, and the export can still go
        // ahead.
        initial = QStringLiteral("pdf-notes.txt");
    }
    QFileDialog dialog(this, translator.t(QStringLiteral("export_notes_txt")), initial,
                       translator.t(QStringLiteral("text_files_filter")));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(initial);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty())
        return;

    const QString content = notes_export_text(notes, page_label_prefix(translator),
                                              translator.t(QStringLiteral("empty_note")));
    try {
        // A library source's own file is never overwritten by an export.
        if (ExportManager::_is_source_file_target(path)) {
            // The target is checked before anything is written, so a refused path keeps its
            // contents.
            _show_export_failure(SOURCE_FILE_TARGET_MESSAGE);
            return;
        }
        ExportManager::_atomic_write_text(path, content);
    } catch (const std::exception& error) {
        pdf_viewer_annotations_log.warning(QStringLiteral("Notes export to %1 failed: %2").arg(path, QString::fromUtf8(error.what())));
        _show_export_failure(QString::fromUtf8(error.what()));
        return;
    }
    try {
        // Kept in its own try block: the notes are already written, so failing to remember the
        // folder is logged and not shown as a failed export.
        ExportLocationService::record_success(path);
    } catch (const std::exception& error) {
        pdf_viewer_annotations_log.warning(QStringLiteral("Export folder not remembered: %1").arg(QString::fromUtf8(error.what())));
    }
}

} // namespace velmoran
