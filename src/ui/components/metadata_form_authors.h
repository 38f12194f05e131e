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
class QScrollBar;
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

// An ordered, editable list of names; it always holds at least one name (perhaps blank). Every
// name is stored in the list itself; at most VISIBLE_ROWS row widgets show a window of them, which
// a scroll bar beside the rows moves, so that a collaboration of thousands of authors costs no
// more widgets than a paper of three.
class AuthorListWidget : public QFrame {
    Q_OBJECT

public:
    // Below this width every row switches to its compact layout.
    static constexpr int COMPACT_WIDTH = 460;
    static constexpr int VISIBLE_ROWS = 8;

    explicit AuthorListWidget(const QList<PersonName>& authors = {}, QWidget* parent = nullptr);

    // Appends a name and scrolls it into view; returns the row that shows it.
    AuthorRowWidget* add_row(const QString& last_name = {}, const QString& first_name = {});
    void remove_row(AuthorRowWidget* row);
    void move_row(AuthorRowWidget* row, int direction);
    // The names with content, trimmed, in list order.
    QList<PersonName> authors() const;
    bool has_authors() const;
    void set_authors(const QList<PersonName>& names);
    void mark_invalid(bool invalid);

    // The row widgets of the window, top first.
    const QList<AuthorRowWidget*>& rows() const { return _rows; }
    // Every name as typed, blank ones included.
    const QList<PersonName>& names() const { return _names; }
    // The list position of the name the top row shows.
    int first_shown() const { return _first; }
    void scroll_to(int first);
    QScrollBar* scroll_bar() const { return _scroll; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    AuthorRowWidget* _make_row();
    // Matches the row widgets to the window and shows its names in them.
    void _sync_rows();
    void _store_row_text(AuthorRowWidget* row);
    void _update_move_buttons();
    void _clear_invalid();

    QVBoxLayout* _layout = nullptr;
    QScrollBar* _scroll = nullptr;
    QList<AuthorRowWidget*> _rows;
    QList<PersonName> _names;
    int _first = 0;
};

} // namespace velmoran
