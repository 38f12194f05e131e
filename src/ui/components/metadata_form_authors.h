#pragma once

#include "util/json_text.h"

#include <QComboBox>
#include <QFrame>
#include <QList>
#include <QString>
#include <QWidget>

class QGridLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmoran {

// A person as the metadata records hold one: family name and given names, both trimmed.
struct PersonName {
    QString last;
    QString first;

    json::Json to_json() const;
    bool operator==(const PersonName&) const = default;
};

json::Json names_to_json(const QList<PersonName>& names);

// Reads a stored or proposed author value: JSON text or a list; objects become names (their
// `last` and `first` as trimmed text), every other entry is skipped. Anything unreadable gives
// no names.
QList<PersonName> _authors_from_metadata(const json::Json& value);

// A menu that leaves the mouse wheel to its scroll area while its list is closed, so turning the
// wheel over a long form scrolls the form instead of changing a choice in passing.
class NoWheelComboBox : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// One editable name with its move, add and remove buttons.
class AuthorRowWidget : public QWidget {
    Q_OBJECT

public:
    explicit AuthorRowWidget(const QString& last_name = {}, const QString& first_name = {}, QWidget* parent = nullptr);

    PersonName values() const;
    bool has_content() const;
    // Wide: one line. Compact: the inputs on one line, the buttons on a second one.
    void set_compact(bool compact);
    bool is_compact() const { return _compact; }

    QLineEdit* last_name_input() const { return _last_name; }
    QLineEdit* first_name_input() const { return _first_name; }
    QPushButton* up_button() const { return _up; }
    QPushButton* down_button() const { return _down; }
    QPushButton* add_button() const { return _add; }
    QPushButton* remove_button() const { return _remove; }

Q_SIGNALS:
    void add_requested();
    void remove_requested(AuthorRowWidget* row);
    void move_requested(AuthorRowWidget* row, int direction);
    void text_changed();

private:
    void _apply_layout();

    QLineEdit* _last_name = nullptr;
    QLineEdit* _first_name = nullptr;
    QPushButton* _up = nullptr;
    QPushButton* _down = nullptr;
    QPushButton* _add = nullptr;
    QPushButton* _remove = nullptr;
    QGridLayout* _grid = nullptr;
    bool _compact = false;
    bool _laid_out = false;
};

// An ordered, editable list of names; it always holds at least one row.
class AuthorListWidget : public QFrame {
    Q_OBJECT

public:
    // Below this width every row switches to its compact layout.
    static constexpr int COMPACT_WIDTH = 460;

    explicit AuthorListWidget(const QList<PersonName>& authors = {}, QWidget* parent = nullptr);

    AuthorRowWidget* add_row(const QString& last_name = {}, const QString& first_name = {});
    void remove_row(AuthorRowWidget* row);
    void move_row(AuthorRowWidget* row, int direction);
    // The names of the rows with content, in row order.
    QList<PersonName> authors() const;
    bool has_authors() const;
    void set_authors(const QList<PersonName>& names);
    void mark_invalid(bool invalid);

    const QList<AuthorRowWidget*>& rows() const { return _rows; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    AuthorRowWidget* _append_row(const QString& last_name, const QString& first_name);
    void _relayout_rows();
    void _update_move_buttons();
    void _clear_invalid();

    QVBoxLayout* _layout = nullptr;
    QList<AuthorRowWidget*> _rows;
};

} // namespace velmoran
