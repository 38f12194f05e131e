/*
 * Keeps one editor in step with a project's stored note. set_project first saves what is pending
 * for the old project, then loads the new text. An edit passes through _on_text_changed, which
 * marks it dirty and restarts save_timer; _save then writes it and reports in the footer. _dirty
 * decides whether _save does anything, and _is_loading keeps text set by the code from counting as
 * an edit. The status label is driven by two animations and hide_timer over one opacity effect, so
 * the animations are stopped before a new status change begins.
 */
#include "ui/components/project_notepad.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "ui/components/dialog_primitives.h"
#include "util/text.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace velmoran {

namespace {

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

} // namespace

ProjectNotepad::ProjectNotepad(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("projectNotesPanel"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* shell = new QFrame(this);
    shell->setObjectName(QStringLiteral("projectNotesShell"));
    auto* shell_layout = new QVBoxLayout(shell);
    shell_layout->setContentsMargins(16, 16, 16, 0);
    editor_frame = new QFrame(shell);
    editor_frame->setObjectName(QStringLiteral("projectNotesEditorFrame"));
    editor_frame->setProperty("focused", false);
    auto* frame_layout = new QVBoxLayout(editor_frame);
    frame_layout->setContentsMargins(1, 1, 1, 1);
    editor = new QTextEdit(editor_frame);
    editor->setObjectName(QStringLiteral("projectNotesEditor"));
    // Pasted formatting is dropped on entry, since only the plain text is stored.
    editor->setAcceptRichText(false);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame_layout->addWidget(editor);
    shell_layout->addWidget(editor_frame);
    layout->addWidget(shell, 1);

    placeholder = new QLabel(editor->viewport());
    placeholder->setObjectName(QStringLiteral("projectNotesPlaceholder"));
    placeholder->setWordWrap(true);
    placeholder->setTextFormat(Qt::RichText);
    // Clicks pass through the hint to the editor below, which then takes the focus.
    placeholder->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    placeholder->hide();

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 10, 16, 12);
    footer->setSpacing(8);
    status_label = new QLabel(this);
    status_label->setObjectName(QStringLiteral("projectNotesStatus"));
    status_label->setMinimumWidth(72);
    status_label->setProperty("state", QStringLiteral("saved"));
    status_opacity = new QGraphicsOpacityEffect(status_label);
    status_opacity->setOpacity(0.0);
    status_label->setGraphicsEffect(status_opacity);
    status_label->hide();
    count_label = new QLabel(this);
    count_label->setObjectName(QStringLiteral("projectNotesCount"));
    count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // At least 64 px: a longer count text grows the label instead of being cut off.
    count_label->setMinimumWidth(64);
    footer->addWidget(status_label);
    footer->addStretch(1);
    footer->addWidget(count_label);
    layout->addLayout(footer);

    save_timer = new QTimer(this);
    save_timer->setSingleShot(true);
    save_timer->setInterval(SAVE_DELAY_MS);
    hide_timer = new QTimer(this);
    hide_timer->setSingleShot(true);
    hide_timer->setInterval(STATUS_HIDE_MS);
    for (QPropertyAnimation** animation : {&_fade_in, &_fade_out}) {
        *animation = new QPropertyAnimation(status_opacity, "opacity", this);
        (*animation)->setDuration(FADE_MS);
        (*animation)->setEasingCurve(QEasingCurve::InOutQuad);
    }
    _fade_in->setEndValue(1.0);
    _fade_out->setEndValue(0.0);

    // An exception must not travel from a slot into Qt's event loop, so the timed save catches it
    // here. save_now has no such guard: its callers get the exception.
    connect(save_timer, &QTimer::timeout, this, [this] {
        try {
            _save();
        } catch (...) {
            // The change stays pending, so the next save tries again.
            error_handler::global_exception_handler(std::current_exception());
        }
    });
    connect(hide_timer, &QTimer::timeout, this, &ProjectNotepad::_fade_out_status);
    connect(_fade_out, &QPropertyAnimation::finished, this, [this] {
        // Hidden only if the opacity really reached the bottom; 0.01 leaves room for rounding.
        if (status_opacity->opacity() <= 0.01)
            status_label->hide();
    });
    connect(editor, &QTextEdit::textChanged, this, &ProjectNotepad::_on_text_changed);
    editor->installEventFilter(this);
    // The viewport takes its size only when the notepad is first shown (a tab not yet opened),
    // after the notepad's own resize: the placeholder follows the viewport.
    editor->viewport()->installEventFilter(this);
    connect(&I18n::instance(), &I18n::language_changed, this, &ProjectNotepad::retranslate_ui);
    // Comes last because it writes to the editor, the placeholder and the labels built above.
    retranslate_ui();
}

QString ProjectNotepad::_plain_text() const
{
    return editor->toPlainText();
}

// If that save throws, current_project and the editor stay as they were, so the unsaved text keeps
// its owner.
void ProjectNotepad::set_project(const std::optional<ProjectRecord>& project)
{
    // A pending change belongs to the project shown: it is saved before anything is reloaded,
    // also when the same project is set again (a reload would otherwise discard it).
    if (current_project)
        save_now();
    // A record with an id of 0 or less counts as no project: the editor is emptied and later edits
    // are not marked for saving.
    current_project = project && project->id > 0 ? project : std::nullopt;
    _load_notes();
}

void ProjectNotepad::_load_notes()
{
    // setPlainText and clear emit textChanged before they return; the flag keeps _on_text_changed
    // from taking the loaded text for an edit.
    _is_loading = true;
    try {
        save_timer->stop();
        hide_timer->stop();
        if (current_project)
            editor->setPlainText(LibraryManager::get_project_note(current_project->id));
        else
            editor->clear();
    } catch (...) {
        // Left set, the flag would make _on_text_changed ignore every later edit.
        _is_loading = false;
        throw;
    }
    _is_loading = false;
    _dirty = false;
    _hide_status_now();
    _update_placeholder();
    _update_count();
}

void ProjectNotepad::_on_text_changed()
{
    _update_placeholder();
    _update_count();
    if (_is_loading || !current_project)
        return;
    _dirty = true;
    // Announced once for a run of edits: calling _show_status on each keystroke would restart the
    // fade from zero. The isHidden test covers a label that was hidden while its state still reads
    // "unsaved".
    if (status_label->property("state").toString() != QStringLiteral("unsaved") || status_label->isHidden())
        _show_status(t("unsaved_changes"), QStringLiteral("unsaved"), false);
    // Starting a running timer begins the wait anew: edits at 0, 1000 and 1500 ms lead to one save
    // at 3500 ms.
    save_timer->start();
}

void ProjectNotepad::save_now()
{
    // Stopped first, so the timer does not fire later for a change written here.
    save_timer->stop();
    _save();
}

void ProjectNotepad::_save()
{
    if (!current_project || !_dirty)
        return;
    // _dirty falls only after the write returns, so a write that throws leaves the change pending.
    LibraryManager::save_project_note(current_project->id, _plain_text());
    _dirty = false;
    _show_status(t("saved"), QStringLiteral("saved"), true);
}

bool ProjectNotepad::has_text() const
{
    // Spaces and line breaks count as text here, while _update_placeholder treats them as blank.
    return !_plain_text().isEmpty();
}

bool ProjectNotepad::clear_notes()
{
    if (!current_project) {
        if (_plain_text().isEmpty())
            return false;
        _is_loading = true;
        editor->clear();
        _is_loading = false;
        _dirty = false;
        _update_placeholder();
        _update_count();
        _hide_status_now();
        return true;
    }
    // An empty editor with _dirty set still needs a write: the text was deleted by hand, but that
    // deletion has not been saved yet.
    if (_plain_text().isEmpty() && !_dirty)
        return false;
    save_timer->stop();
    _is_loading = true;
    editor->clear();
    _is_loading = false;
    LibraryManager::save_project_note(current_project->id, QString());
    _dirty = false;
    _update_placeholder();
    _update_count();
    _show_status(t("saved"), QStringLiteral("saved"), true);
    return true;
}

// ---- Status ------------------------------------------------------------------------------------

void ProjectNotepad::_show_status(const QString& text, const QString& state, bool auto_hide)
{
    // Both animations drive the same opacity, so one still running would fight the new fade.
    _fade_in->stop();
    _fade_out->stop();
    status_label->setText(text);
    status_label->setProperty("state", state);
    refresh_dynamic_style(status_label);
    status_opacity->setOpacity(0.0);
    status_label->show();
    _fade_in->setStartValue(0.0);
    _fade_in->start();
    // With auto_hide the message fades after STATUS_HIDE_MS. Without it the message stays, so a
    // timer left running by an earlier message must be stopped.
    if (auto_hide)
        hide_timer->start();
    else
        hide_timer->stop();
}

void ProjectNotepad::_fade_out_status()
{
    if (status_label->isHidden())
        return;
    _fade_in->stop();
    _fade_out->stop();
    // Starting at the present opacity avoids a jump when the fade-in was cut short, at 0.4 for
    // example.
    _fade_out->setStartValue(status_opacity->opacity());
    _fade_out->start();
}

void ProjectNotepad::_hide_status_now()
{
    hide_timer->stop();
    _fade_in->stop();
    _fade_out->stop();
    status_opacity->setOpacity(0.0);
    status_label->hide();
}

// ---- Texts, placeholder, count, focus ----------------------------------------------------------

void ProjectNotepad::retranslate_ui()
{
    QString title = t("write_your_note_here");
    if (title == QStringLiteral("write_your_note_here") || text::strip(title).isEmpty())
        title = QStringLiteral("Write your note here");
    editor->setAccessibleName(t("project_notes"));
    // The label renders rich text, so both texts are escaped. The two-argument arg() fills them in
    // one pass, so a "%2" inside the title stays as it is.
    placeholder->setText(
        QStringLiteral("<div style=\"font-size: 14px; font-weight: 500; color: #64748B;\">%1</div>"
                       "<div style=\"margin-top: 6px; font-size: 12px; line-height: 1.5; color: #475569;\">%2</div>")
            .arg(text::html_escape(title), text::html_escape(t("project_notes_placeholder_subtitle"))));
    _update_placeholder();
    _update_count();
    // Only the words change here; _show_status would replay the fade and touch the hide timer.
    if (_dirty)
        status_label->setText(t("unsaved_changes"));
    else if (status_label->isVisible())
        status_label->setText(t("saved"));
}

void ProjectNotepad::_place_placeholder()
{
    // 56 is the 28 px margin on both sides: a 400 px viewport gives 344, and one of 40 px gives 0
    // instead of -16.
    const int width = std::max(0, editor->viewport()->width() - 56);
    const int height = std::max(52, placeholder->heightForWidth(width));
    placeholder->setGeometry(28, 24, width, height);
}

void ProjectNotepad::_update_placeholder()
{
    _place_placeholder();
    const bool blank = text::strip(_plain_text()).isEmpty();
    // Focus hides the hint even while the note is blank, so it does not lie under the cursor.
    placeholder->setVisible(blank && !editor->hasFocus());
}

void ProjectNotepad::_update_count()
{
    // With the pattern "{count} characters" and a count of 12 this shows "12 characters"; a
    // pattern without {count} is shown unchanged.
    QString pattern = t("characters_count");
    count_label->setText(pattern.replace(QStringLiteral("{count}"), QString::number(text::length(_plain_text()))));
}

bool ProjectNotepad::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == editor->viewport() && event->type() == QEvent::Resize)
        _place_placeholder();
    if (watched == editor && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        editor_frame->setProperty("focused", event->type() == QEvent::FocusIn);
        // Qt does not re-evaluate style sheet rules when a dynamic property changes, so the new
        // focus state needs this refresh.
        refresh_dynamic_style(editor_frame);
        // hasFocus() already tells the new state while the event is delivered.
        QTimer::singleShot(0, this, &ProjectNotepad::_update_placeholder);
        _update_placeholder();
    }
    // The events are only observed; passing them on lets the editor and its viewport handle them
    // as usual.
    return QFrame::eventFilter(watched, event);
}

void ProjectNotepad::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _place_placeholder();
}

} // namespace velmoran
