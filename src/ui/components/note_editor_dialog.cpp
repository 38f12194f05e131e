/*
 * Provides the dialog that edits one sticky note and the small marker that stands for a note on
 * the page. The dialog changes no note itself: after it closes, its owner reads note_text() when
 * it was accepted and delete_requested() when it was rejected. The marker draws itself from a note
 * record and reports a left click or an activating key with the note's id, leaving the response to
 * whoever is connected.
 */
#include "ui/components/note_editor_dialog.h"

#include "core/i18n.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/pdf_page_label.h"
#include "ui/icons.h"
#include "ui/responsive.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

NoteEditorDialog::NoteEditorDialog(const QString& note_text, QWidget* parent, bool is_new)
    : QDialog(parent), _is_new(is_new)
{
    I18n& translator = I18n::instance();
    setProperty("windowPlacementKey", QStringLiteral("note_editor"));
    setWindowTitle(translator.t(QStringLiteral("edit_note")));
    setWindowIcon(load_app_icon());
    setModal(true);
    setMinimumSize(400, 220);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    _editor = new QPlainTextEdit(this);
    _editor->setObjectName(QStringLiteral("dialogTextEdit"));
    _editor->setPlaceholderText(translator.t(QStringLiteral("write_your_note_here")));
    _editor->setPlainText(note_text);
    layout->addWidget(_editor, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    _delete_button = new QPushButton(translator.t(QStringLiteral("delete")), this);
    _delete_button->setObjectName(QStringLiteral("dangerButton"));
    _delete_button->setVisible(!is_new);
    _cancel_button = new QPushButton(translator.t(QStringLiteral("cancel")), this);
    _cancel_button->setObjectName(QStringLiteral("secondaryButton"));
    _save_button = new QPushButton(translator.t(QStringLiteral("save")), this);
    _save_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    buttons->addWidget(_delete_button);
    buttons->addStretch(1);
    buttons->addWidget(_cancel_button);
    buttons->addWidget(_save_button);
    layout->addLayout(buttons);
    // Enter belongs to the editor: it must add a line, never close the dialog.
    configure_dialog_buttons({_delete_button, _cancel_button, _save_button}, nullptr);

    connect(_delete_button, &QPushButton::clicked, this, &NoteEditorDialog::_request_delete);
    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(_editor, &QPlainTextEdit::textChanged, this, &NoteEditorDialog::_update_save_state);
    // The text was set before textChanged was connected, so the first state of Save must be worked
    // out here.
    _update_save_state();
    adjustSize();
}

// Save depends on this trimmed text, so a note of nothing but white space cannot be saved with the
// button.
QString NoteEditorDialog::note_text() const
{
    return _editor->toPlainText().trimmed();
}

void NoteEditorDialog::_update_save_state()
{
    _save_button->setEnabled(!note_text().isEmpty());
}

void NoteEditorDialog::_request_delete()
{
    // Delete is hidden for a new note; this check keeps the flag false even if the slot is reached
    // another way.
    if (_is_new)
        return;
    // Delete and Cancel both end in reject() and give the same dialog result, so this flag is what
    // tells them apart. It is set first because reject() may return control to the owner's
    // handlers at once.
    _delete_requested = true;
    reject();
}

void NoteEditorDialog::showEvent(QShowEvent* event)
{
    // The order matters: the natural size first, then the limits from the window bounds, and
    // centring last, once the size is final. This runs at each show event, so a size set earlier
    // by hand is not kept.
    adjustSize();
    apply_responsive_window_bounds(this, std::nullopt, std::nullopt, 0.92, 0.9, false);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    _editor->setFocus();
}

// ---- Marker ----

NoteMarker::NoteMarker(const NoteRecord& note, QWidget* parent) : QLabel(parent), _note_id(note.id)
{
    setObjectName(QStringLiteral("pdfNoteMarker"));
    setFixedSize(NOTE_MARKER_SIZE, NOTE_MARKER_SIZE);
    setCursor(Qt::PointingHandCursor);
    setAlignment(Qt::AlignCenter);
    // A QLabel takes no focus by default; without this, keyPressEvent() would not be reached by
    // tabbing to the marker.
    setFocusPolicy(Qt::StrongFocus);
    update_note(note);
}

QString NoteMarker::describe(const NoteRecord& note)
{
    I18n& translator = I18n::instance();
    // Trimming comes before the cut, so leading blank lines do not use up the 120 characters.
    QString preview = note.note_text.trimmed().left(120);
    if (preview.isEmpty())
        preview = translator.t(QStringLiteral("empty_note"));
    // The record counts pages from 0, so 4 is shown as 5. A negative page number is raised to 1.
    const qint64 page = std::max<qint64>(1, note.page_number + 1);
    return translator.t(QStringLiteral("note")) + QStringLiteral(" \u00B7 ") + page_label_prefix(translator)
           + QLatin1Char(' ') + QString::number(page) + QStringLiteral(" \u00B7 ") + preview;
}

void NoteMarker::update_note(const NoteRecord& note)
{
    QString color = note.color.value_or(QString()).trimmed();
    // In C++ the remainder takes the sign of the id, so 6 is added before the second remainder: -1
    // gives 5, and 7 gives 1. The colour list must hold at least six entries. The choice depends
    // on the id alone, so a note without a colour keeps the same one across updates.
    if (color.isEmpty())
        color = NOTE_MARKER_COLORS.at(static_cast<int>(((note.id % 6) + 6) % 6));
    // A tool tip takes on its widget's style sheet and is itself a kind of QLabel, so the tool tip
    // rules are appended to keep the marker's colours off it.
    setStyleSheet(QStringLiteral("QLabel { background-color: %1; border: 1px solid rgba(0, 0, 0, 0.16); "
                                 "border-radius: 5px; }\n")
                      .arg(color)
                  + ThemeManager::tooltip_qss());
    setPixmap(build_stroke_pixmap(QStringLiteral("note"), QStringLiteral("#FFFFFF"), NOTE_MARKER_ICON_SIZE, 1.6));
    const QString description = describe(note);
    // A tool tip that looks like markup is shown as rich text: convert it, so the note shows as
    // typed. The accessible name is never rendered and keeps the plain text.
    setToolTip(Qt::convertFromPlainText(description, Qt::WhiteSpaceNormal));
    setAccessibleName(description);
}

void NoteMarker::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Accepting the press keeps it from going on to the parent widget. The signal is sent on
        // the press, not on the release.
        event->accept();
        Q_EMIT clicked(static_cast<int>(_note_id));
        return;
    }
    QLabel::mousePressEvent(event);
}

void NoteMarker::keyPressEvent(QKeyEvent* event)
{
    // Key_Return is the main key and Key_Enter the one on the keypad; both are needed. Other keys
    // go to QLabel.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        event->accept();
        Q_EMIT clicked(static_cast<int>(_note_id));
        return;
    }
    QLabel::keyPressEvent(event);
}

} // namespace velmoran
