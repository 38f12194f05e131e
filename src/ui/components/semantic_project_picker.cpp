/*
 * Offers a modal dialog in which projects are ticked, keeping one entry per project as the real
 * state and treating row widgets as views made on demand. The constructor fills the entries and
 * bare list items; rows are then built for the visible area on resize, scroll and filter, and in
 * timed slices for the rest. A background job reads the index state of the projects and hands back
 * a step that rewrites the status and filter texts. Ticks, filter and bulk buttons work on the
 * entries, so the result does not depend on which rows exist. Entries keep their order and number
 * after construction, which the row callbacks and the build position rely on.
 */
#include "ui/components/semantic_project_picker.h"

#include "core/i18n.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_state.h"
#include "database/db_manager.h"
#include "ui/app_icon.h"
#include "ui/background_job.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/components/sidebar_rows.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmoran {

namespace {

QLabel* plain_label(QWidget* parent, const char* object_name, bool wrap)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(object_name));
    // QLabel otherwise guesses the format from the content, and a project name containing markup
    // would be rendered instead of shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

QPushButton* picker_button(QWidget* parent, const char* property)
{
    auto* button = new QPushButton(parent);
    button->setProperty(property, true);
    // Push buttons inside a QDialog are auto-default unless told otherwise, so Enter in the search
    // field would click one of them.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// The text of `key`, only when the translator has one.
std::optional<QString> translated(const I18n& i18n, const QString& key)
{
    const QString value = i18n.t(key);
    // A lookup that returns the key itself counts as a miss, so callers can fall back instead of
    // showing a raw key.
    if (value == key)
        return std::nullopt;
    return value;
}

// A model code as the user knows it; a code the catalogue does not know is shown as it is.
QString model_display_name(const QString& code)
{
    if (const auto known = semantic_model_code_from_string(code))
        return model_spec(*known).display_name;
    return code;
}

// Gives each row widget its whole item: the default delegate fits it into the item's text area,
// which cuts a wrapped status off at the bottom.
class WholeItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        editor->setGeometry(option.rect);
    }
};

} // namespace

// ---- Row -------------------------------------------------------------------------------------------

_SemanticProjectPickerRow::_SemanticProjectPickerRow(const ProjectRecord& project, const I18n& i18n, bool checked,
                                                     bool compatible_, const QString& status_text, bool current,
                                                     QWidget* parent)
    : QFrame(parent), project_id(project.id), compatible(compatible_)
{
    setObjectName(QStringLiteral("semanticProjectPickerRow"));
    setProperty("compatible", compatible);
    setProperty("currentProject", current);
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumHeight(66);
    // The cursor follows the same condition as mousePressEvent: the hand appears only where a
    // click on the row toggles it.
    setCursor(compatible ? Qt::PointingHandCursor : Qt::ForbiddenCursor);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(10);

    check = new QCheckBox(this);
    check->setMinimumSize(36, 36);
    // A project that cannot be ticked starts unticked even when the caller passes checked as true.
    check->setChecked(checked && compatible);
    check->setEnabled(compatible);
    layout->addWidget(check, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const QString name = display_name(project, i18n);
    name_label = plain_label(this, "semanticResultTitle", true);
    name_label->setText(name);
    _language = language_code(project);
    meta_label = plain_label(this, "semanticMutedLabel", false);
    meta_label->setText(meta_text(project, i18n, current));
    status_label = plain_label(this, "semanticMutedLabel", true);
    column->addWidget(name_label);
    column->addWidget(meta_label);
    column->addWidget(status_label);
    layout->addLayout(column, 1);

    check->setAccessibleName(name);
    // Comes last because it writes to the status label and check box and builds the filter text
    // from the name, language and meta line set above.
    set_status_text(status_text);
}

QString _SemanticProjectPickerRow::display_name(const ProjectRecord& project, const I18n& i18n)
{
    // Only the emptiness test strips: a name of blanks gets the placeholder, while a name with
    // blanks around it is returned unchanged.
    return text::strip(project.name).isEmpty() ? i18n.t(QStringLiteral("untitled_source")) : project.name;
}

QString _SemanticProjectPickerRow::language_code(const ProjectRecord& project)
{
    // Gives "EN" for " en " and an empty string for a blank language, which meta_text then leaves
    // out.
    return text::strip(project.project_language).toUpper();
}

QString _SemanticProjectPickerRow::meta_text(const ProjectRecord& project, const I18n& i18n, bool current)
{
    // "1 sources" reads as a mistake in every language that inflects; one source takes the singular.
    QStringList meta{pluralize(project.source_count, i18n.t(QStringLiteral("source_singular")),
                               i18n.t(QStringLiteral("source_plural")))};
    const QString language = language_code(project);
    if (!language.isEmpty())
        meta << language;
    if (current)
        meta << i18n.t(QStringLiteral("semantic_scope_current"));
    return meta.join(QStringLiteral(" · "));
}

QString _SemanticProjectPickerRow::make_search_text(const QString& name, const QString& language,
                                                    const QString& meta, const QString& status_text)
{
    QStringList searched{name, language, meta, status_text};
    // A null QString equals an empty one, so this drops a missing language or status. Otherwise
    // the join would leave a doubled blank inside the text, and a phrase typed across it with one
    // blank would not match.
    searched.removeAll(QString());
    // Must stay folded the same way as the query in _filter_projects, whose contains test is
    // case-sensitive.
    return text::casefold(searched.join(' '));
}

void _SemanticProjectPickerRow::set_status_text(const QString& status_text)
{
    status_label->setText(status_text);
    check->setAccessibleDescription(status_text);
    setToolTip(status_text);
    // Rebuilt on each status change because status words are searchable too. The picker's filter
    // reads the entry's own copy of this text, so a caller that changes the status has to update
    // the entry as well.
    search_text = make_search_text(name_label->text(), _language, meta_label->text(), status_text);
}

void _SemanticProjectPickerRow::mousePressEvent(QMouseEvent* event)
{
    if (compatible && event->button() == Qt::LeftButton) {
        // Plain labels let presses through, so a click on the text lands here too. Toggling the
        // box rather than a separate flag emits its toggled signal, through which the picker
        // updates the entry and the count.
        check->toggle();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// ---- Picker ----------------------------------------------------------------------------------------

int _SemanticProjectPicker::default_height(int project_count)
{
    // One project gives 358, raised to 380; three give 502; five give 646, cut to 620, and larger
    // counts stay there. A negative count is treated as zero.
    return std::clamp(286 + 72 * std::min(std::max(project_count, 0), 5), 380, 620);
}

// The translator is kept by reference and has to outlive the dialog. The model code only affects
// the wording of the statuses, not which projects can be ticked, and without it no mismatch or
// preparation text is shown.
_SemanticProjectPicker::_SemanticProjectPicker(const QSet<qint64>& selected_ids, const I18n& i18n, QWidget* parent,
                                               std::optional<SemanticModelCode> model_code,
                                               std::optional<qint64> current_project_id)
    : QDialog(parent), _i18n(i18n), _model_code(model_code), _current_project_id(current_project_id)
{
    const auto t = [this](const char* key) { return _i18n.t(QString::fromLatin1(key)); };
    setObjectName(QStringLiteral("semanticProjectPicker"));
    setProperty("windowPlacementKey", QStringLiteral("semantic_project_picker"));
    setModal(true);
    const QString title = t("semantic_scope_choose_projects");
    setWindowTitle(title);
    apply_dialog_icon(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);

    auto* heading = plain_label(this, "settingsPageTitle", true);
    heading->setText(title);
    layout->addWidget(heading);
    help_label = plain_label(this, "semanticMutedLabel", true);
    help_label->setText(_semantic_text(_i18n, QStringLiteral("semantic_scope_picker_prepare_help"),
                                       QStringLiteral("semantic_scope_selected_help")));
    layout->addWidget(help_label);

    search_field = new ClearableSearchField(this, QStringLiteral("projectSearchField"), QStringLiteral("librarySearchInput"));
    search_field->clear_button->setObjectName(QStringLiteral("projectSearchClearButton"));
    search_field->setPlaceholderText(t("search_projects"));
    search_field->setAccessibleName(t("search_projects"));
    search_field->set_clear_accessibility(t("clear_search"));
    connect(search_field, &ClearableSearchField::textChanged, this, &_SemanticProjectPicker::_filter_projects);
    layout->addWidget(search_field);

    auto* selection_row = new QHBoxLayout;
    selection_row->setSpacing(8);
    select_available_button = picker_button(this, "secondary");
    select_available_button->setText(
        _semantic_text(_i18n, QStringLiteral("semantic_scope_select_available"), QStringLiteral("select_all")));
    clear_all_button = picker_button(this, "secondary");
    clear_all_button->setText(t("clear_all"));
    count_label = plain_label(this, "semanticMutedLabel", false);
    selection_row->addWidget(select_available_button);
    selection_row->addWidget(clear_all_button);
    selection_row->addStretch(1);
    selection_row->addWidget(count_label);
    layout->addLayout(selection_row);
    connect(select_available_button, &QPushButton::clicked, this, &_SemanticProjectPicker::_select_compatible);
    connect(clear_all_button, &QPushButton::clicked, this, &_SemanticProjectPicker::_clear_selection);

    project_list = new QListWidget(this);
    project_list->setObjectName(QStringLiteral("semanticProjectPickerList"));
    project_list->setAlternatingRowColors(false);
    project_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    project_list->setSpacing(5);
    project_list->setSelectionMode(QAbstractItemView::NoSelection);
    project_list->setItemDelegate(new WholeItemDelegate(project_list));
    layout->addWidget(project_list, 1);
    // Row heights depend on the viewport's width, which can change without the dialog being
    // resized, for example when the vertical scroll bar appears.
    project_list->viewport()->installEventFilter(this);

    // Every project is listed at once, its status "checking…": each status reads the project's
    // index files, which for many projects would hold the window before it shows.
    const std::vector<ProjectRecord> projects = ProjectManager::get_all_projects();
    const QString checking = _i18n.t(QStringLiteral("checking"));
    _entries.reserve(projects.size());
    for (const ProjectRecord& project : projects) {
        _SemanticProjectPickerEntry entry;
        entry.project = project;
        // Depends on sources alone: a project whose index is missing or was built for another
        // model can still be ticked.
        entry.compatible = project.source_count > 0;
        entry.current = current_project_id && *current_project_id == project.id;
        // A passed id whose project has no sources, or is not listed at all, is dropped here and
        // does not come back in the result.
        entry.checked = entry.compatible && selected_ids.contains(project.id);
        entry.name = _SemanticProjectPickerRow::display_name(project, _i18n);
        entry.language = _SemanticProjectPickerRow::language_code(project);
        entry.meta = _SemanticProjectPickerRow::meta_text(project, _i18n, entry.current);
        entry.status_text = checking;
        entry.search_text =
            _SemanticProjectPickerRow::make_search_text(entry.name, entry.language, entry.meta, entry.status_text);
        entry.item = new QListWidgetItem(project_list);
        entry.item->setData(Qt::UserRole, project.id);
        // The same 70 pixels are the floor in _fit_row_height, so building a row that needs no
        // more leaves the layout as it is.
        entry.item->setSizeHint(QSize(0, 70));
        _entries.push_back(std::move(entry));
    }
    // A row widget costs a millisecond or more (its labels are shaped and laid out when it is
    // placed), so none is made here: the list's first size makes the rows it shows, and the
    // others follow in slices.
    _row_slice_timer = new QTimer(this);
    // A zero interval fires once per pass of the event loop, which lets input and paint events run
    // between slices.
    _row_slice_timer->setInterval(0);
    connect(_row_slice_timer, &QTimer::timeout, this, &_SemanticProjectPicker::_build_row_slice);
    if (row_slices_pending())
        _row_slice_timer->start();
    // Scrolling can reach items the slices have not come to yet; without this they would stay
    // blank until their turn.
    connect(project_list->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &_SemanticProjectPicker::_build_visible_rows);

    auto* bottom_row = new QHBoxLayout;
    bottom_row->addStretch(1);
    cancel_button = picker_button(this, "secondary");
    cancel_button->setText(t("cancel"));
    apply_button = picker_button(this, "semanticPrimary");
    apply_button->setText(t("apply"));
    bottom_row->addWidget(cancel_button);
    bottom_row->addWidget(apply_button);
    layout->addLayout(bottom_row);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_button, &QPushButton::clicked, this, &QDialog::accept);

    // Shows the starting count and disables Apply when nothing is ticked yet.
    _update_selection_count();
    DialogSizePolicy{QSize(580, default_height(int(projects.size()))), QSize(500, 380), 0.92, 0.9}.apply(this, true);
    // Started last, once the entries and the widgets that its result updates exist.
    _check_statuses(projects);
}

void _SemanticProjectPicker::_check_statuses(const std::vector<ProjectRecord>& projects)
{
    setProperty("checking", true);
    // The worker gets a plain copy of the ids, so it touches neither the entries nor a widget;
    // those are left to the returned step.
    QList<qint64> ids;
    for (const ProjectRecord& project : projects)
        ids << project.id;
    run_background_job(this, QStringLiteral("semantic picker"), [this, ids](const std::atomic<bool>& stop) {
        QHash<qint64, ProjectIndexState> states;
        for (qint64 id : ids) {
            // Tested between projects, so a lookup already under way finishes first.
            if (stop)
                break;
            ProjectIndexState state;
            try {
                state.state = SemanticStateService::get_project_state(id).value(QStringLiteral("state")).toString();
            } catch (const std::exception&) {
                // Read as never built, like a project without a state row.
            }
            // Asked even when the state could not be read, since a usable index takes precedence
            // over the state in _status_text.
            state.usable_model = semantic_search::usable_model_code(id);
            states.insert(id, state);
        }
        // Acts on the calling thread, so it has to run here on the worker, after the last lookup.
        DatabaseManager::close_current_thread();
        return GuiStep([this, states] {
            for (_SemanticProjectPickerEntry& entry : _entries) {
                // For an id missing from the hash, value() gives a default ProjectIndexState,
                // which is worded as having no state and no usable index.
                entry.status_text = _status_text(entry.project, states.value(entry.project.id));
                entry.search_text = _SemanticProjectPickerRow::make_search_text(entry.name, entry.language,
                                                                                entry.meta, entry.status_text);
                // An entry without a row needs nothing more: _build_row will take the new status
                // from the entry.
                if (entry.row)
                    entry.row->set_status_text(entry.status_text);
            }
            // The new texts may wrap to a different number of lines. Forgetting the width forces a
            // new measurement; at an unchanged width _fit_row_heights would return at once.
            _fitted_width = -1;
            _fit_row_heights();
            // A query typed during the check was matched against the "checking" text, so it is
            // applied again to the final statuses.
            _filter_projects(search_field->text());
            // Cleared last, so that statuses_checking() turns false only after the texts, heights
            // and filter are up to date.
            setProperty("checking", false);
        });
    });
}

bool _SemanticProjectPicker::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == project_list->viewport() && event->type() == QEvent::Resize) {
        // Heights go first because this sets _fitted_width, against which _build_row measures the
        // rows made next.
        _fit_row_heights();
        _build_visible_rows();
    }
    return QDialog::eventFilter(watched, event);
}

// Makes the row from the entry's current fields, so ticks and statuses changed before the widget
// existed are kept. A second call for the same index does nothing. Callers finish with
// _relayout_built_rows, which lets a batch of taller rows share one layout pass.
void _SemanticProjectPicker::_build_row(std::size_t index)
{
    _SemanticProjectPickerEntry& entry = _entries[index];
    if (entry.row)
        return;
    auto* row = new _SemanticProjectPickerRow(entry.project, _i18n, entry.checked, entry.compatible,
                                              entry.status_text, entry.current);
    entry.row = row;
    // The list parents the row into its viewport and owns it from here on, which is why it was
    // created without a parent.
    project_list->setItemWidget(entry.item, row);
    // Connected after the row has set its box, so building a ticked row does not trigger a
    // recount. The handler finds its entry by index, which holds because entries are neither
    // reordered nor removed.
    connect(row->check, &QCheckBox::toggled, this, [this, index](bool checked) {
        _entries[index].checked = checked;
        _update_selection_count();
    });
    // Tab goes through the check boxes in listing order, between the list and Cancel, whatever
    // order the rows were made in.
    QWidget* before = project_list;
    // Looks backwards for the nearest built row. For index 3 with rows 0, 1 and 5 built, it passes
    // 2 and stops at 1, so the new box goes after row 1 and before row 5. The test comes before
    // the decrement, so index 0 skips the body and keeps the list itself as predecessor.
    for (std::size_t previous = index; previous-- > 0;) {
        if (_entries[previous].row) {
            before = _entries[previous].row->check;
            break;
        }
    }
    QWidget::setTabOrder(before, row->check);
    // Before the first resize there is no width to measure against; _fit_row_heights catches up on
    // such rows later.
    if (_fitted_width > 0 && _fit_row_height(entry, _fitted_width))
        _relayout_rows = true;
    // Keeps the rule that all entries before _next_unbuilt have a row. With 0 to 2 built and 4 and
    // 5 made early by scrolling, building 3 moves it from 3 to 6. Building 4 while 3 is missing
    // leaves it at 3.
    while (_next_unbuilt < _entries.size() && _entries[_next_unbuilt].row)
        ++_next_unbuilt;
}

bool _SemanticProjectPicker::row_slices_pending() const
{
    return _next_unbuilt < _entries.size();
}

void _SemanticProjectPicker::build_remaining_rows()
{
    // Each call builds the entry at _next_unbuilt and moves that position on by at least one, so
    // the loop ends.
    while (row_slices_pending())
        _build_row(_next_unbuilt);
    if (_row_slice_timer)
        _row_slice_timer->stop();
    _relayout_built_rows();
}

void _SemanticProjectPicker::_relayout_built_rows()
{
    // A changed size hint alone neither moves the rows below nor resizes the row widgets.
    if (std::exchange(_relayout_rows, false))
        project_list->doItemsLayout();
}

QList<QPair<QListWidgetItem*, _SemanticProjectPickerRow*>> _SemanticProjectPicker::rows() const
{
    QList<QPair<QListWidgetItem*, _SemanticProjectPickerRow*>> built;
    for (const _SemanticProjectPickerEntry& entry : _entries) {
        if (entry.row)
            built.append({entry.item, entry.row});
    }
    return built;
}

void _SemanticProjectPicker::_build_row_slice()
{
    // Short enough that input and paints between two slices are not held up noticeably.
    constexpr qint64 slice_ns = 4'000'000;
    QElapsedTimer slice;
    slice.start();
    // Rows in view are made first and without regard to the time limit, since the user is looking
    // at their blank places.
    _build_visible_rows();
    // The clock is read before each row, not during it, so a slice can overrun by the cost of one
    // row.
    while (row_slices_pending() && slice.nsecsElapsed() < slice_ns)
        _build_row(_next_unbuilt);
    if (!row_slices_pending())
        _row_slice_timer->stop();
    _relayout_built_rows();
}

void _SemanticProjectPicker::_build_visible_rows()
{
    // Before the list is shown its size is not the one it will have.
    if (!row_slices_pending() || !project_list->isVisible())
        return;
    // Placing a row lays the list out again, so the rows in view are found first.
    const QRect shown = project_list->viewport()->rect();
    std::vector<std::size_t> in_view;
    // Entries before _next_unbuilt already have rows and need no look.
    for (std::size_t index = _next_unbuilt; index < _entries.size(); ++index) {
        const _SemanticProjectPickerEntry& entry = _entries[index];
        if (entry.item->isHidden())
            continue;
        const QRect rect = project_list->visualItemRect(entry.item);
        // Items run from top to bottom in entry order, so the first one below the viewport ends
        // the search.
        if (rect.top() > shown.bottom())
            break;
        if (!entry.row && rect.intersects(shown))
            in_view.push_back(index);
    }
    for (std::size_t index : in_view)
        _build_row(index);
    _relayout_built_rows();
}

// Needs an entry whose row is built. Returns whether the size hint changed, so the caller knows a
// layout is due: a row needing 64 pixels keeps 70 and gives false, one needing 88 gets 88 and
// gives true.
bool _SemanticProjectPicker::_fit_row_height(const _SemanticProjectPickerEntry& entry, int width)
{
    const int height = entry.row->hasHeightForWidth() ? entry.row->heightForWidth(width) : entry.row->sizeHint().height();
    const int wanted = std::max(70, height);
    if (entry.item->sizeHint().height() == wanted)
        return false;
    entry.item->setSizeHint(QSize(0, wanted));
    return true;
}

void _SemanticProjectPicker::_fit_row_heights()
{
    // The list leaves its spacing on both sides of an item, so with a spacing of 5 a viewport of
    // 500 gives rows of 490.
    const int width = project_list->viewport()->width() - 2 * project_list->spacing();
    // An unchanged width needs no pass over the rows: those built since the last one were measured
    // in _build_row.
    if (width <= 0 || width == _fitted_width)
        return;
    _fitted_width = width;
    for (const _SemanticProjectPickerEntry& entry : _entries) {
        if (entry.row && _fit_row_height(entry, width))
            _relayout_rows = true;
    }
    _relayout_built_rows();
}

// Later cases override earlier ones. The stored state gives the base text; a usable index replaces
// it with its model's name and "ready", or with the mismatch text if another model is selected.
// Without a usable index, a project with sources gets the preparation text when a model is
// selected. If a pattern is missing or cannot be filled, the text chosen before it stays.
QString _SemanticProjectPicker::_status_text(const ProjectRecord& project, const ProjectIndexState& index) const
{
    QString state = text::strip(index.state);
    if (state.isEmpty())
        state = QStringLiteral("not_built");
    QString status =
        _semantic_text(_i18n, QStringLiteral("semantic_state_") + state, QStringLiteral("semantic_state_not_built"));

    // Empty only when no model is selected, and then neither pattern that uses it is reached.
    const QString selected_name = _model_code ? model_spec(*_model_code).display_name : QString();
    if (const auto& usable = index.usable_model) {
        const QString indexed_name = model_display_name(*usable);
        status = indexed_name + QStringLiteral(" · ") + _i18n.t(QStringLiteral("semantic_state_ready"));
        if (_model_code && *usable != to_string(*_model_code)) {
            if (const auto pattern = translated(_i18n, QStringLiteral("semantic_scope_model_mismatch"))) {
                if (const auto filled = text::format_named(
                        *pattern, {{QStringLiteral("indexed"), indexed_name}, {QStringLiteral("selected"), selected_name}}))
                    status = *filled;
            }
        }
    } else if (project.source_count > 0 && _model_code) {
        if (const auto pattern = translated(_i18n, QStringLiteral("semantic_scope_requires_preparation"))) {
            if (const auto filled = text::format_named(*pattern, {{QStringLiteral("selected"), selected_name}}))
                status = *filled;
        }
    }
    return status;
}

QSet<qint64> _SemanticProjectPicker::selected_project_ids() const
{
    QSet<qint64> ids;
    for (const _SemanticProjectPickerEntry& entry : _entries) {
        if (entry.compatible && entry.checked)
            ids.insert(entry.project.id);
    }
    return ids;
}

void _SemanticProjectPicker::_filter_projects(const QString& text)
{
    // The query is matched as one phrase, inner blanks included: for a project "Atlas" in "EN",
    // "atlas en" matches across name and language. A blank query shows every project.
    const QString query = text::casefold(text::strip(text));
    for (const _SemanticProjectPickerEntry& entry : _entries)
        entry.item->setHidden(!query.isEmpty() && !entry.search_text.contains(query));
    // Hiding items moves others up into view, and those may not have a row yet.
    _build_visible_rows();
}

void _SemanticProjectPicker::_select_compatible()
{
    for (_SemanticProjectPickerEntry& entry : _entries) {
        // Works on what the filter shows and adds to the selection: ticks on hidden projects are
        // left as they are.
        if (entry.compatible && !entry.item->isHidden()) {
            entry.checked = true;
            if (entry.row) {
                // The entry is already set above. Letting the signal through would recount all
                // entries once per changed row instead of once at the end.
                const QSignalBlocker blocker(entry.row->check);
                entry.row->check->setChecked(true);
            }
        }
    }
    _update_selection_count();
}

void _SemanticProjectPicker::_clear_selection()
{
    for (_SemanticProjectPickerEntry& entry : _entries) {
        // Unlike _select_compatible, this also reaches projects hidden by the filter, so nothing
        // stays ticked out of sight.
        entry.checked = false;
        if (entry.row) {
            const QSignalBlocker blocker(entry.row->check);
            entry.row->check->setChecked(false);
        }
    }
    _update_selection_count();
}

void _SemanticProjectPicker::_update_selection_count()
{
    const int count = int(selected_project_ids().size());
    QString text;
    if (const auto pattern = translated(_i18n, QStringLiteral("semantic_scope_selected_count")))
        text = text::format_named(*pattern, {{QStringLiteral("count"), QString::number(count)}}).value_or(QString());
    // Used when the translator has no count pattern or it could not be filled: three ticks give "3
    // · " and the translated word.
    if (text.isEmpty())
        text = QString::number(count) + QStringLiteral(" · ") + _i18n.t(QStringLiteral("semantic_scope_selected"));
    count_label->setText(text);
    // Keeps the Apply button from closing the dialog with an empty selection.
    apply_button->setEnabled(count >= 1);
}

} // namespace velmoran
