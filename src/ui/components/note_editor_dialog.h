#pragma once

#include "ui/components/pdf_annotations.h"

#include <QDialog>
#include <QLabel>

class QPlainTextEdit;
class QPushButton;

namespace velmoran {

// The modal editor of one sticky note: its text, and Delete (existing notes only), Cancel and
// Save. Enter starts a new line; no button is the default one.
class NoteEditorDialog : public QDialog {
    Q_OBJECT
public:
    NoteEditorDialog(const QString& note_text, QWidget* parent = nullptr, bool is_new = true);

    // The editor's text without leading and trailing white space.
    QString note_text() const;
    bool delete_requested() const { return _delete_requested; }

    QPlainTextEdit* editor() const { return _editor; }
    QPushButton* delete_button() const { return _delete_button; }
    QPushButton* cancel_button() const { return _cancel_button; }
    QPushButton* save_button() const { return _save_button; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _update_save_state();
    void _request_delete();

    bool _is_new;
    bool _delete_requested = false;
    QPlainTextEdit* _editor = nullptr;
    QPushButton* _delete_button = nullptr;
    QPushButton* _cancel_button = nullptr;
    QPushButton* _save_button = nullptr;
};

// The clickable square of a sticky note on its page canvas.
class NoteMarker : public QLabel {
    Q_OBJECT
public:
    NoteMarker(const NoteRecord& note, QWidget* parent);

    qint64 note_id() const { return _note_id; }
    // Colour, picture, tool tip and accessible name from the note.
    void update_note(const NoteRecord& note);

    // "<note> · <page label> <page> · <preview>" as plain text.
    static QString describe(const NoteRecord& note);

Q_SIGNALS:
    void clicked(int note_id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    qint64 _note_id;
};

} // namespace velmoran
