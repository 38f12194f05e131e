/*
 * Reads and writes lists of person names as JSON and lets the user edit such a list in a form. The
 * list widget holds the full data in `_names` and shows at most VISIBLE_ROWS of it through reused
 * row widgets, starting at index `_first`. Typing flows from a row's signal back into `_names`.
 * Adding, removing, moving and scrolling change `_names` or `_first` first and then call
 * `_sync_rows`, which refills the rows, scroll bar and buttons from them. A row only emits signals
 * that carry itself or nothing, so the list works out which name is meant from the row's position
 * plus `_first`.
 */
#include "ui/components/metadata_form_authors.h"

#include "core/i18n.h"
#include "ui/components/dialog_primitives.h"
#include "ui/icons.h"
#include "util/text.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace velmoran {

namespace {

constexpr int ACTION_BUTTON_SIZE = 36;
const QString ICON_COLOR = QStringLiteral("#6B7280");

// A name part as trimmed text, whatever JSON value holds it.
QString name_part(const json::Json& entry, const char* key)
{
    // A missing key and a JSON null both give an empty part. A value that is not a string is
    // dumped as JSON text, so the number 1984 becomes "1984".
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return {};
    if (it->is_string())
        return text::strip(json::to_qstring(it->get<std::string>()));
    return text::strip(QString::fromStdString(json::dump(*it)));
}

} // namespace

json::Json PersonName::to_json() const
{
    json::Json name = json::Json::object();
    name["last"] = json::to_utf8(last);
    name["first"] = json::to_utf8(first);
    return name;
}

// An empty list gives an empty JSON array, not null.
json::Json names_to_json(const QList<PersonName>& names)
{
    json::Json list = json::Json::array();
    for (const PersonName& name : names)
        list.push_back(name.to_json());
    return list;
}

// Accepts an array of objects or a string holding such an array as JSON text. Unparsable text or
// another kind of value gives an empty list. Entries that are not objects are skipped, while an
// object with neither key still yields a blank name: [{"last": "Doe"}, 7, {}] gives Doe without a
// first name, then a blank one.
QList<PersonName> _authors_from_metadata(const json::Json& value)
{
    // A given list is read where it lies: a collaboration's thousands of names are not copied.
    json::Json parsed;
    const json::Json* list = &value;
    if (value.is_string()) {
        try {
            parsed = json::parse(QByteArray::fromStdString(value.get<std::string>()));
        } catch (const std::exception&) {
            return {};
        }
        list = &parsed;
    }
    if (!list->is_array())
        return {};
    QList<PersonName> names;
    names.reserve(qsizetype(list->size()));
    for (const json::Json& entry : *list) {
        if (entry.is_object())
            names.append({name_part(entry, "last"), name_part(entry, "first")});
    }
    return names;
}

// ---- NoWheelComboBox ---------------------------------------------------------------------------

void NoWheelComboBox::wheelEvent(QWheelEvent* event)
{
    // With the popup open the wheel scrolls its entries. With it closed, the base class would
    // change the selection while the user merely scrolls the form past the box.
    if (view() && view()->isVisible()) {
        QComboBox::wheelEvent(event);
        return;
    }
    // Ignored, the event travels on to the enclosing scroll area.
    event->ignore();
}

// ---- AuthorRowWidget ---------------------------------------------------------------------------

AuthorRowWidget::AuthorRowWidget(const QString& last_name, const QString& first_name, QWidget* parent)
    : QWidget(parent)
{
    const auto make_input = [this](const QString& value, const char* placeholder_key) {
        // The value is passed to the constructor, before the connection below, so the initial text
        // emits no `text_changed`.
        auto* input = new QLineEdit(value, this);
        input->setObjectName(QStringLiteral("dialogLineEdit"));
        input->setPlaceholderText(tr_key(placeholder_key));
        input->setProperty("disableMicroAnimation", true);
        connect(input, &QLineEdit::textChanged, this, &AuthorRowWidget::text_changed);
        return input;
    };
    _last_name = make_input(last_name, "last_name_placeholder");
    _first_name = make_input(first_name, "first_name_placeholder");

    const auto make_button = [this](const char* icon_kind, const char* tooltip_key) {
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("authorActionButton"));
        button->setFixedSize(ACTION_BUTTON_SIZE, ACTION_BUTTON_SIZE);
        button->setIcon(build_stroke_icon(QString::fromLatin1(icon_kind), ICON_COLOR, 16, 1.6));
        button->setIconSize(QSize(16, 16));
        button->setToolTip(tr_key(tooltip_key));
        button->setAccessibleName(tr_key(tooltip_key));
        // Push buttons inside a dialog are auto-default, so Enter in an input could otherwise
        // press one of these.
        button->setAutoDefault(false);
        return button;
    };
    _up = make_button("up", "move_author_up");
    _down = make_button("down", "move_author_down");
    _add = make_button("add", "add_author");
    _remove = make_button("remove", "remove_author");
    connect(_up, &QPushButton::clicked, this, [this] { Q_EMIT move_requested(this, -1); });
    connect(_down, &QPushButton::clicked, this, [this] { Q_EMIT move_requested(this, 1); });
    connect(_add, &QPushButton::clicked, this, &AuthorRowWidget::add_requested);
    connect(_remove, &QPushButton::clicked, this, [this] { Q_EMIT remove_requested(this); });

    _grid = new QGridLayout(this);
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setHorizontalSpacing(8);
    _grid->setVerticalSpacing(8);
    _apply_layout();
}

PersonName AuthorRowWidget::values() const
{
    return {text::strip(_last_name->text()), text::strip(_first_name->text())};
}

bool AuthorRowWidget::has_content() const
{
    const PersonName name = values();
    return !name.last.isEmpty() || !name.first.isEmpty();
}

void AuthorRowWidget::set_compact(bool compact)
{
    // The list calls this on each resize, so the grid is rebuilt only when the mode really
    // changes.
    if (_laid_out && compact == _compact)
        return;
    _compact = compact;
    _apply_layout();
}

void AuthorRowWidget::_apply_layout()
{
    // `takeAt` hands over the layout item, which must be deleted here; the input or button it held
    // stays alive as a child of the row.
    while (_grid->count() > 0)
        delete _grid->takeAt(0);
    // Stretches outlive the items. Without this reset, columns 2 and 3 would keep their compact
    // stretch and widen two button columns in the one-line layout of two inputs and four buttons.
    for (int column = 0; column < 6; ++column)
        _grid->setColumnStretch(column, 0);
    const QList<QPushButton*> buttons{_up, _down, _add, _remove};
    if (_compact) {
        // Four equal columns: each input spans two, each button sits centred in one.
        _grid->addWidget(_last_name, 0, 0, 1, 2);
        _grid->addWidget(_first_name, 0, 2, 1, 2);
        for (int i = 0; i < buttons.size(); ++i) {
            _grid->addWidget(buttons[i], 1, i, Qt::AlignCenter);
            _grid->setColumnStretch(i, 1);
        }
    } else {
        _grid->addWidget(_last_name, 0, 0);
        _grid->addWidget(_first_name, 0, 1);
        _grid->setColumnStretch(0, 1);
        _grid->setColumnStretch(1, 1);
        for (int i = 0; i < buttons.size(); ++i)
            _grid->addWidget(buttons[i], 0, 2 + i);
    }
    _grid->invalidate();
    _laid_out = true;
}

// ---- AuthorListWidget --------------------------------------------------------------------------

AuthorListWidget::AuthorListWidget(const QList<PersonName>& authors, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("authorList"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(8);
    _layout = new QVBoxLayout;
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(8);
    outer->addLayout(_layout, 1);
    _scroll = new QScrollBar(Qt::Vertical, this);
    _scroll->setObjectName(QStringLiteral("authorListScrollBar"));
    _scroll->hide();
    outer->addWidget(_scroll);
    connect(_scroll, &QScrollBar::valueChanged, this, &AuthorListWidget::scroll_to);
    // Comes last because filling the rows needs both `_layout` and `_scroll`.
    set_authors(authors);
}

AuthorRowWidget* AuthorListWidget::_make_row()
{
    auto* row = new AuthorRowWidget({}, {}, this);
    row->set_compact(width() < COMPACT_WIDTH);
    // The new name goes to the end of the list, not below the row whose button was clicked.
    connect(row, &AuthorRowWidget::add_requested, this, [this] { add_row(); });
    connect(row, &AuthorRowWidget::remove_requested, this, &AuthorListWidget::remove_row);
    connect(row, &AuthorRowWidget::move_requested, this, &AuthorListWidget::move_row);
    connect(row, &AuthorRowWidget::text_changed, this, [this, row] {
        _store_row_text(row);
        _clear_invalid();
    });
    _rows.append(row);
    _layout->addWidget(row);
    return row;
}

// Writes the typed text back to the name the row currently shows. A row already taken out of
// `_rows` has position -1, which makes the index `_first` - 1, and is ignored. The text is stored
// untrimmed: otherwise the next sync would see a difference and rewrite the input, dropping a
// space just typed. `authors` trims on reading.
void AuthorListWidget::_store_row_text(AuthorRowWidget* row)
{
    const qsizetype index = _first + _rows.indexOf(row);
    if (index < _first || index >= _names.size())
        return;
    _names[index] = {row->last_name_input()->text(), row->first_name_input()->text()};
}

// Makes the widgets match `_names` and `_first`. Callers may leave `_first` out of range, since it
// is clamped here before any name is read.
void AuthorListWidget::_sync_rows()
{
    // One blank name stands for an empty list, so there is always a row to type in and `_rows` is
    // never empty afterwards.
    if (_names.isEmpty())
        _names.append(PersonName{});
    const int shown = int(std::min<qsizetype>(_names.size(), VISIBLE_ROWS));
    while (_rows.size() < shown)
        _make_row();
    while (_rows.size() > shown) {
        AuthorRowWidget* row = _rows.takeLast();
        _layout->removeWidget(row);
        row->hide();
        // The row may be the one whose button asked for this.
        row->deleteLater();
    }
    _first = std::clamp(_first, 0, int(_names.size()) - shown);
    for (int i = 0; i < shown; ++i) {
        AuthorRowWidget* row = _rows[i];
        const PersonName& name = _names[_first + i];
        // While a row is refilled its edits must not count as typing, which would write a
        // half-updated row back into `_names` and clear the invalid mark.
        const QSignalBlocker last_blocker(row->last_name_input());
        const QSignalBlocker first_blocker(row->first_name_input());
        // Setting equal text again would still move the cursor to the end and clear the undo
        // history.
        if (row->last_name_input()->text() != name.last)
            row->last_name_input()->setText(name.last);
        if (row->first_name_input()->text() != name.first)
            row->first_name_input()->setText(name.first);
    }
    {
        // A changed range or value would otherwise call `scroll_to` and re-enter this method
        // halfway through.
        const QSignalBlocker blocker(_scroll);
        _scroll->setRange(0, int(_names.size()) - shown);
        _scroll->setPageStep(shown);
        _scroll->setSingleStep(1);
        _scroll->setValue(_first);
    }
    _scroll->setVisible(_names.size() > VISIBLE_ROWS);
    _update_move_buttons();
}

void AuthorListWidget::scroll_to(int first)
{
    if (first == _first)
        return;
    _first = first;
    _sync_rows();
}

AuthorRowWidget* AuthorListWidget::add_row(const QString& last_name, const QString& first_name)
{
    _names.append({last_name, first_name});
    // Deliberately past the end: the clamp in `_sync_rows` turns it into the last full window.
    // With 9 names and 4 rows shown, 9 becomes 5, so the new name is in the last row.
    _first = int(_names.size());
    _sync_rows();
    return _rows.last();
}

// Removes the name the row shows; the widget itself may stay and take over the next name. The only
// remaining name is blanked instead, and the invalid mark then stays.
void AuthorListWidget::remove_row(AuthorRowWidget* row)
{
    const qsizetype position = _rows.indexOf(row);
    if (position < 0)
        return;
    const qsizetype index = _first + position;
    const bool had_focus = row->isAncestorOf(QApplication::focusWidget());
    if (_names.size() > 1) {
        _names.removeAt(index);
        mark_invalid(false);
    } else {
        _names[0] = {};
    }
    // Before the row can go: a hidden focus widget hands the focus down the form, whose scroll
    // area then scrolls to it.
    if (had_focus) {
        const qsizetype shown = std::min<qsizetype>(_names.size(), VISIBLE_ROWS);
        // The focus keeps its position, or goes to the last row that will remain when the bottom
        // one disappears.
        _rows[std::min(position, shown - 1)]->last_name_input()->setFocus();
    }
    _sync_rows();
}

// Swaps the name with its neighbour; a negative direction means up, any other down. The row
// widgets keep their places and only their texts change. At either end of the list nothing
// happens.
void AuthorListWidget::move_row(AuthorRowWidget* row, int direction)
{
    const qsizetype position = _rows.indexOf(row);
    if (position < 0)
        return;
    const qsizetype index = _first + position;
    const qsizetype target = index + (direction < 0 ? -1 : 1);
    if (target < 0 || target >= _names.size())
        return;
    const bool had_focus = row->isAncestorOf(QApplication::focusWidget());
    _names.swapItemsAt(index, target);
    // The moved name stays in view, and the focus goes with it.
    if (target < _first)
        _first = int(target);
    else if (target >= _first + _rows.size())
        _first = int(target - _rows.size() + 1);
    _sync_rows();
    if (had_focus)
        _rows[target - _first]->last_name_input()->setFocus();
}

// Returns the names in list order, trimmed, including those scrolled out of view. Names with both
// parts blank are left out, so the result can be shorter than `_names`.
QList<PersonName> AuthorListWidget::authors() const
{
    QList<PersonName> names;
    for (const PersonName& name : _names) {
        const PersonName trimmed{text::strip(name.last), text::strip(name.first)};
        if (!trimmed.last.isEmpty() || !trimmed.first.isEmpty())
            names.append(trimmed);
    }
    return names;
}

bool AuthorListWidget::has_authors() const
{
    return std::any_of(_names.cbegin(), _names.cend(), [](const PersonName& name) {
        return !text::strip(name.last).isEmpty() || !text::strip(name.first).isEmpty();
    });
}

void AuthorListWidget::set_authors(const QList<PersonName>& names)
{
    _names.clear();
    _names.reserve(names.size());
    for (const PersonName& name : names)
        _names.append({text::strip(name.last), text::strip(name.first)});
    _first = 0;
    _sync_rows();
}

void AuthorListWidget::mark_invalid(bool invalid)
{
    set_style_flag(this, "invalid", invalid);
}

void AuthorListWidget::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const bool compact = event->size().width() < COMPACT_WIDTH;
    for (AuthorRowWidget* row : std::as_const(_rows))
        row->set_compact(compact);
}

void AuthorListWidget::wheelEvent(QWheelEvent* event)
{
    // Over a long list the wheel moves the window of names; otherwise it scrolls the form.
    if (_scroll->isVisible()) {
        // The bar's changed value comes back through `scroll_to`.
        QCoreApplication::sendEvent(_scroll, event);
        return;
    }
    event->ignore();
}

void AuthorListWidget::_update_move_buttons()
{
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        // The position in the whole list decides, so the top visible row can still move up while
        // names are scrolled out above it.
        const qsizetype index = _first + i;
        _rows[i]->up_button()->setEnabled(index > 0);
        _rows[i]->down_button()->setEnabled(index < _names.size() - 1);
    }
}

void AuthorListWidget::_clear_invalid()
{
    // Runs on every text edit, so the mark is touched only while it is set.
    if (property("invalid").toBool())
        mark_invalid(false);
}

} // namespace velmoran
