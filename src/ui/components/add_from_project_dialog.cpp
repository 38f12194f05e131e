/*
 * Lets the user pick one source of another project and leaves the choice in `selected_project_id`
 * and `selected_source_id`; it links nothing itself. The library is read once, in the constructor,
 * and later steps work on `_projects` and the ids the current project already has. The current
 * project row fills the source list, the current source row sets the selected source, and that
 * selection enables the add button, so clicks, keys and filters act by changing the current row.
 * In a narrow window the two columns become two steps, shown one at a time.
 */
#include "ui/components/add_from_project_dialog.h"

#include "core/i18n.h"
#include "ui/app_icon.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/search_field.h"
#include "ui/pages/source_card_display.h"
#include "ui/responsive.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSizeGrip>

namespace velmoran {

namespace {

constexpr int ROLE_ID = Qt::UserRole;
constexpr int ROLE_KEY = Qt::UserRole + 1;
constexpr int ROLE_ADDABLE = Qt::UserRole + 2;

// The FIRST values apply to the first layout only. Later the STAY and TURN pairs leave a gap, so
// that the layout does not flip back and forth while an edge is dragged: a wide dialog shrunk to
// 690 stays wide and turns compact at 679, and once compact it stays so up to 719 and is wide
// again at 720. The footer has its own pair, 630 and 670.
constexpr int FIRST_COMPACT_BELOW = 700;
constexpr int FIRST_COMPACT_FOOTER_BELOW = 650;
constexpr int STAY_COMPACT_BELOW = 720;
constexpr int TURN_COMPACT_BELOW = 680;
constexpr int STAY_COMPACT_FOOTER_BELOW = 670;
constexpr int TURN_COMPACT_FOOTER_BELOW = 630;

int project_row_height(bool compact)
{
    return compact ? 78 : 80;
}

int source_row_height(bool compact)
{
    return compact ? 104 : 108;
}

QLabel* make_heading(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text::upper(text), parent);
    QFont font = label->font();
    font.setPointSizeF(10);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::PercentageSpacing, 108);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::get(QStringLiteral("text_secondary"))));
    return label;
}

QLabel* make_empty_label(QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(13);
    font.setItalic(false);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeManager::get(QStringLiteral("text_secondary"))));
    label->hide();
    return label;
}

QLabel* row_label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

void configure_list(QListWidget* list, int step)
{
    list->setObjectName(QStringLiteral("addTransferList"));
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->verticalScrollBar()->setSingleStep(step);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformItemSizes(false);
}

// Accepts null, so callers can pass `currentItem()` directly when a list has no current row.
bool row_enabled(const QListWidgetItem* item)
{
    return item && (item->flags() & Qt::ItemIsEnabled);
}

} // namespace

AddFromProjectDialog::AddFromProjectDialog(qint64 current_project_id, QWidget* parent) : QDialog(parent)
{
    setWindowModality(Qt::WindowModal);
    setProperty("windowPlacementKey", QStringLiteral("add_from_another_project"));
    setObjectName(QStringLiteral("addFromProjectDialog"));
    setWindowTitle(tr_key("add_from_another_project"));
    setWindowIcon(load_app_icon());
    setWindowFlags((windowFlags() | Qt::WindowCloseButtonHint)
                   & ~(Qt::WindowContextHelpButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    setSizeGripEnabled(true);
    setMinimumSize(620, 520);
    resize(920, 640);

    // The order matters: the list is filled from what `_load` gathered, into widgets that `_build`
    // creates and connects.
    _load(current_project_id);
    _build();
    _fill_project_list();
}

// Used for both the stored row keys and the typed text; the filters compare by plain substring, so
// the two sides must be folded in the same way. "DATA  Mining" with two spaces becomes "data
// mining", and NFKC makes full-width letters match ordinary ones.
QString AddFromProjectDialog::_filter_key(const QString& value)
{
    return text::collapse_whitespace(text::casefold(text::normalize(value, text::NormalForm::NFKC)));
}

void AddFromProjectDialog::_load(qint64 current_project_id)
{
    // Must be complete before the loop below, which counts as addable only the sources that are
    // not in this set. A project with five sources, two of them linked here, gets 3.
    for (const ProjectSourceRecord& row : LibraryManager::get_project_sources(current_project_id))
        _linked_source_ids.insert(row.source.id);
    for (ProjectRecord& project : ProjectManager::get_all_projects()) {
        if (project.id == current_project_id)
            continue;
        ProjectEntry entry;
        entry.sources = LibraryManager::get_project_sources(project.id);
        for (const ProjectSourceRecord& row : entry.sources) {
            if (!_linked_source_ids.contains(row.source.id))
                ++entry.addable;
        }
        // Moved last, since `project.id` is still needed above to fetch the sources.
        entry.project = std::move(project);
        _projects.push_back(std::move(entry));
    }
}

void AddFromProjectDialog::_build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("addTransferHeader"));
    header->setMinimumHeight(96);
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(24, 20, 24, 16);
    header_layout->setSpacing(6);
    auto* heading = new QLabel(tr_key("add_from_another_project"), header);
    heading->setObjectName(QStringLiteral("addTransferTitle"));
    header_layout->addWidget(heading);
    auto* info = new QLabel(tr_key("add_from_project_dialog_info"), header);
    info->setWordWrap(true);
    info->setMaximumWidth(680);
    // The dialog's layout gives a wrapped label its one-line hint: reserve the wrapped height.
    info->ensurePolished();
    // The height depends on the font, so the label is polished first to have its style applied.
    // The width has to match the maximum width set above.
    info->setMinimumHeight(info->heightForWidth(680));
    header_layout->addWidget(info);
    root->addWidget(header);

    auto* workspace = new QFrame(this);
    workspace->setObjectName(QStringLiteral("addTransferWorkspace"));
    _workspace_layout = new QBoxLayout(QBoxLayout::LeftToRight, workspace);
    _workspace_layout->setContentsMargins(0, 0, 0, 0);
    _workspace_layout->setSpacing(0);

    project_column = new QFrame(workspace);
    project_column->setObjectName(QStringLiteral("addTransferProjectRail"));
    _project_column_layout = new QVBoxLayout(project_column);
    _project_column_layout->addWidget(make_heading(tr_key("projects"), project_column));
    auto* project_line = new QLabel(tr_key("choose_source_project"), project_column);
    project_line->setWordWrap(true);
    _project_column_layout->addWidget(project_line);
    project_search = new ClearableSearchField(project_column, QStringLiteral("clearableSearchField"),
                                              QStringLiteral("clearableSearchInput"), false, 38);
    project_search->setPlaceholderText(tr_key("search_projects"));
    project_search->setAccessibleName(tr_key("search_projects"));
    project_search->set_clear_accessibility(tr_key("clear_search"));
    _project_column_layout->addWidget(project_search);
    project_list = new QListWidget(project_column);
    configure_list(project_list, 28);
    // The list and its empty label have the same stretch, and one of them is hidden at a time, so
    // the label takes over the list's room.
    _project_column_layout->addWidget(project_list, 1);
    project_empty_label = make_empty_label(project_column);
    _project_column_layout->addWidget(project_empty_label, 1);
    _workspace_layout->addWidget(project_column, 4);

    source_column = new QFrame(workspace);
    source_column->setObjectName(QStringLiteral("addTransferSourceSurface"));
    _source_column_layout = new QVBoxLayout(source_column);
    back_button = new QPushButton(tr_key("back"), source_column);
    back_button->setObjectName(QStringLiteral("addTransferBackButton"));
    back_button->setFixedHeight(28);
    back_button->hide();
    _source_column_layout->addWidget(back_button, 0, Qt::AlignLeft);
    _source_column_layout->addWidget(make_heading(tr_key("sources_label"), source_column));
    auto* source_line = new QLabel(tr_key("available_sources_selected_project"), source_column);
    source_line->setWordWrap(true);
    _source_column_layout->addWidget(source_line);
    source_search = new ClearableSearchField(source_column, QStringLiteral("clearableSearchField"),
                                             QStringLiteral("clearableSearchInput"), false, 38);
    source_search->setPlaceholderText(tr_key("search_sources"));
    source_search->setAccessibleName(tr_key("search_sources"));
    source_search->set_clear_accessibility(tr_key("clear_search"));
    source_search->setEnabled(false);
    _source_column_layout->addWidget(source_search);
    source_list = new QListWidget(source_column);
    configure_list(source_list, 32);
    _source_column_layout->addWidget(source_list, 1);
    source_empty_label = make_empty_label(source_column);
    _source_column_layout->addWidget(source_empty_label, 1);
    _workspace_layout->addWidget(source_column, 6);
    root->addWidget(workspace, 1);

    auto* footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("addTransferFooter"));
    _footer_layout = new QBoxLayout(QBoxLayout::LeftToRight, footer);
    _footer_layout->setContentsMargins(24, 14, 24, 18);
    _footer_layout->setSpacing(12);
    note_label = new QLabel(tr_key("add_from_project_reuse_note"), footer);
    note_label->setObjectName(QStringLiteral("addTransferNote"));
    note_label->setWordWrap(true);
    _footer_layout->addWidget(note_label, 1);
    _footer_actions = new QWidget(footer);
    _footer_actions->setObjectName(QStringLiteral("addTransferFooterActions"));
    auto* actions = new QHBoxLayout(_footer_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(10);
    cancel_button = new QPushButton(tr_key("cancel"), _footer_actions);
    cancel_button->setObjectName(QStringLiteral("secondaryButton"));
    cancel_button->setFixedHeight(36);
    add_button = new QPushButton(tr_key("add_to_this_project"), _footer_actions);
    add_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    add_button->setFixedHeight(36);
    add_button->setEnabled(false);
    actions->addWidget(cancel_button);
    actions->addWidget(add_button);
    _footer_layout->addWidget(_footer_actions);
    root->addWidget(footer);
    configure_dialog_buttons({cancel_button, add_button}, nullptr);

    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_button, &QPushButton::clicked, this, &AddFromProjectDialog::_accept_if_selected);
    connect(back_button, &QPushButton::clicked, this, &AddFromProjectDialog::_show_project_step);
    connect(project_search, &ClearableSearchField::textChanged, this, &AddFromProjectDialog::_filter_projects);
    connect(source_search, &ClearableSearchField::textChanged, this, &AddFromProjectDialog::_filter_sources);
    // Connected before the list is filled, so that selecting the first row in `_fill_project_list`
    // already loads its sources.
    connect(project_list, &QListWidget::currentItemChanged, this, &AddFromProjectDialog::_on_project_changed);
    connect(source_list, &QListWidget::currentItemChanged, this, &AddFromProjectDialog::_on_source_changed);
    // A click on the row that is already current emits no `currentItemChanged`, so opening the
    // source step needs its own signals. One click may arrive through both of them; the second
    // call only repeats the same step. Projects with nothing to add are ignored.
    const auto open_project = [this](QListWidgetItem* item) {
        if (row_enabled(item))
            _show_source_step();
    };
    connect(project_list, &QListWidget::itemClicked, this, open_project);
    connect(project_list, &QListWidget::itemActivated, this, open_project);
    connect(source_list, &QListWidget::itemDoubleClicked, this, [this] { _accept_if_selected(); });
    project_list->installEventFilter(this);
    source_list->installEventFilter(this);
}

void AddFromProjectDialog::_fill_project_list()
{
    // Only a starting value: the first responsive layout sets all the row heights again through
    // `_apply_row_heights`.
    const bool narrow = width() < FIRST_COMPACT_BELOW;
    const QString singular = tr_key("source_singular");
    const QString plural = tr_key("source_plural");
    for (const ProjectEntry& entry : _projects) {
        const QString name = entry.project.name.isEmpty() ? tr_key("project_library") : entry.project.name;
        auto* item = new QListWidgetItem(project_list);
        item->setData(ROLE_ID, entry.project.id);
        item->setData(ROLE_KEY, _filter_key(name));
        item->setData(ROLE_ADDABLE, entry.addable);
        item->setSizeHint(QSize(0, project_row_height(narrow)));
        auto* row = new QFrame();
        row->setObjectName(QStringLiteral("addTransferRow"));
        // The row widget covers its item, so without this it would take the clicks meant for the
        // list, and neither selecting nor double-clicking would reach it.
        row->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QVBoxLayout(row);
        layout->setContentsMargins(14, 10, 14, 10);
        layout->setSpacing(4);
        auto* title = new AdaptiveLabel(name, 1, row);
        title->setObjectName(QStringLiteral("addTransferRowTitle"));
        layout->addWidget(title);
        layout->addWidget(row_label(card_display::pluralize(static_cast<qint64>(entry.sources.size()), singular, plural),
                                    "addTransferRowMeta", row));
        // The project stays visible with its full source count but cannot be chosen. With four
        // sources, all of them linked here already, the row still counts 4 and is disabled.
        if (entry.addable == 0)
            item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        project_list->setItemWidget(item, row);
    }
    _refresh_row_states(project_list);
    _show_project_list(project_list->count() > 0);
    // Selecting a row runs `_on_project_changed` through the signal. With no row to select nothing
    // is emitted, so the call is made directly to show the hint in the source column and turn its
    // search off.
    if (QListWidgetItem* first = _first_visible_enabled(project_list))
        project_list->setCurrentItem(first);
    else
        _on_project_changed();
}

// Returns null when every row is hidden or disabled. Callers may hand that to `setCurrentItem`,
// which then leaves the list without a current row.
QListWidgetItem* AddFromProjectDialog::_first_visible_enabled(QListWidget* list)
{
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (!item->isHidden() && row_enabled(item))
            return item;
    }
    return nullptr;
}

void AddFromProjectDialog::_show_project_list(bool has_rows)
{
    project_list->setVisible(has_rows);
    project_empty_label->setVisible(!has_rows);
    if (!has_rows)
        project_empty_label->setText(tr_key("no_other_projects_found"));
}

// An empty key shows the list; any other is the translation key of the message shown in its place.
void AddFromProjectDialog::_show_source_list(const QString& empty_key)
{
    const bool list = empty_key.isEmpty();
    source_list->setVisible(list);
    source_empty_label->setVisible(!list);
    if (!list)
        source_empty_label->setText(I18n::instance().t(empty_key));
}

// Rebuilds the source column for the current project row, or empties it when there is none. The
// old selection is dropped before anything else is decided, so a source id never outlives the
// project it was picked from.
void AddFromProjectDialog::_on_project_changed()
{
    QListWidgetItem* current = project_list->currentItem();
    {
        // Clearing would otherwise report a changed current row and run `_on_source_changed` in
        // the middle of the rebuild.
        const QSignalBlocker blocker(source_list);
        source_list->clear();
    }
    {
        // The search belongs to the previous project's sources. It is emptied silently, as
        // `_filter_sources` would otherwise run on a list that is just being replaced.
        const QSignalBlocker blocker(source_search);
        source_search->clear();
    }
    source_search->setEnabled(current != nullptr);
    selected_source_id.reset();
    _update_add_button();
    _refresh_row_states(project_list);
    if (!current) {
        selected_project_id.reset();
        _show_source_list(QStringLiteral("select_project_to_see_sources"));
        return;
    }
    const qint64 project_id = current->data(ROLE_ID).toLongLong();
    selected_project_id = project_id;
    const ProjectEntry* entry = nullptr;
    for (const ProjectEntry& candidate : _projects) {
        if (candidate.project.id == project_id)
            entry = &candidate;
    }
    // The first project is selected in the constructor, where a responsive mode may not have been
    // set yet; the width then decides.
    const bool compact = _responsive_mode ? _responsive_mode->first : width() < FIRST_COMPACT_BELOW;
    if (entry) {
        // Silences only the list's own signals until all rows are in; the rows themselves are
        // still added and shown. It ends with this block, so the selection made below is reported
        // as usual.
        const QSignalBlocker blocker(source_list);
        for (const ProjectSourceRecord& row_record : entry->sources) {
            const SourceRecord& source = row_record.source;
            const QString title = card_display::_display_title(source);
            const QString author = card_display::_display_author(source);
            const QString year = source.year ? QString::number(*source.year) : QString();
            auto* item = new QListWidgetItem(source_list);
            item->setData(ROLE_ID, source.id);
            // The filter matches one continuous piece of this key. For the title "Old Maps", the
            // author "Reed" and the year 1998 it is "old maps reed 1998": "reed 1998" finds the
            // row, "reed old" does not.
            item->setData(ROLE_KEY, _filter_key(QStringList{title, author, year}.join(QLatin1Char(' '))));
            item->setSizeHint(QSize(0, source_row_height(compact)));
            auto* row = new QFrame();
            row->setObjectName(QStringLiteral("addTransferRow"));
            row->setAttribute(Qt::WA_TransparentForMouseEvents);
            auto* outer = new QHBoxLayout(row);
            outer->setContentsMargins(14, 10, 14, 10);
            outer->setSpacing(10);
            auto* texts = new QVBoxLayout();
            texts->setSpacing(3);
            auto* title_label = new AdaptiveLabel(title, 2, row);
            title_label->setObjectName(QStringLiteral("addTransferRowTitle"));
            texts->addWidget(title_label);
            texts->addWidget(row_label(author, "addTransferRowMeta", row));
            if (!year.isEmpty())
                texts->addWidget(row_label(year, "addTransferRowSubtle", row));
            texts->addStretch(1);
            outer->addLayout(texts, 1);
            // Sources the current project already has stay in the list with a badge, so the user
            // sees why they cannot be picked.
            if (_linked_source_ids.contains(source.id)) {
                item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
                outer->addWidget(row_label(tr_key("already_added"), "addTransferRowBadge", row), 0, Qt::AlignTop);
            }
            source_list->setItemWidget(item, row);
        }
    }
    if (source_list->count() == 0) {
        _show_source_list(QStringLiteral("selected_project_has_no_sources"));
        return;
    }
    _show_source_list(QString());
    QListWidgetItem* first = _first_visible_enabled(source_list);
    // Falls back to the first row even if it is disabled, so that the list has a current row;
    // `_on_source_changed` then leaves the selection empty and the add button off.
    source_list->setCurrentItem(first ? first : source_list->item(0));
    _on_source_changed();
}

// Keeps the rule that `selected_source_id` is set only while the current row is enabled. It can be
// run repeatedly, and the callers that change rows also call it directly, because the signal is
// not sent when the current row stays the same.
void AddFromProjectDialog::_on_source_changed()
{
    QListWidgetItem* current = source_list->currentItem();
    if (row_enabled(current))
        selected_source_id = current->data(ROLE_ID).toLongLong();
    else
        selected_source_id.reset();
    _update_add_button();
    _refresh_row_states(source_list);
}

void AddFromProjectDialog::_update_add_button()
{
    const bool ready = source_list->currentItem() != nullptr && selected_source_id.has_value();
    add_button->setEnabled(ready);
    add_button->setCursor(ready ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
}

// The rows are separate widgets and do not take on the item's selected or disabled look. The state
// is copied into dynamic properties for the style sheet, which has to be applied again after a
// change. An item whose widget is not set yet is skipped.
void AddFromProjectDialog::_refresh_row_states(QListWidget* list)
{
    QListWidgetItem* current = list->currentItem();
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        QWidget* row = list->itemWidget(item);
        if (!row)
            continue;
        const bool enabled = row_enabled(item);
        row->setProperty("selected", enabled && item == current);
        row->setProperty("disabled", !enabled);
        refresh_dynamic_style(row);
    }
}

void AddFromProjectDialog::_filter_projects(const QString& value)
{
    const QString key = _filter_key(value);
    bool any = false;
    for (int i = 0; i < project_list->count(); ++i) {
        QListWidgetItem* item = project_list->item(i);
        // An empty key hides nothing. Rows are hidden and not removed, so ids, flags and row
        // widgets survive a change of the search text.
        const bool hide = !key.isEmpty() && !item->data(ROLE_KEY).toString().contains(key);
        item->setHidden(hide);
        any = any || !hide;
    }
    QListWidgetItem* current = project_list->currentItem();
    // A current row that still matches is kept, along with its source list and source search. If
    // it got hidden, the first usable match replaces it and loads its own sources; with no usable
    // match the current row becomes null and the source column is emptied.
    if (!current || current->isHidden())
        project_list->setCurrentItem(_first_visible_enabled(project_list));
    _show_project_list(any);
}

void AddFromProjectDialog::_filter_sources(const QString& value)
{
    const QString key = _filter_key(value);
    bool any = false;
    for (int i = 0; i < source_list->count(); ++i) {
        QListWidgetItem* item = source_list->item(i);
        const bool hide = !key.isEmpty() && !item->data(ROLE_KEY).toString().contains(key);
        item->setHidden(hide);
        any = any || !hide;
    }
    QListWidgetItem* current = source_list->currentItem();
    // With no current row, as after a search without results, this also picks a row again once the
    // text matches something.
    if (!current || current->isHidden())
        source_list->setCurrentItem(_first_visible_enabled(source_list));
    // An empty list keeps the message it has, which tells that no project is selected or that the
    // project has no sources; "no results" would hide that reason.
    if (source_list->count() > 0)
        _show_source_list(any ? QString() : QStringLiteral("no_results_found"));
    _on_source_changed();
}

void AddFromProjectDialog::_accept_if_selected()
{
    // Double-click and Enter come here without passing through the add button, so its enabled
    // state cannot be relied on and the selection is checked again.
    if (selected_source_id && source_list->currentItem())
        accept();
}

// Changes what is visible only in compact mode; in the wide layout both columns are shown and just
// the focus moves. The layout is forced because the step can change while the width, and so the
// mode, stays the same.
void AddFromProjectDialog::_show_source_step()
{
    if (!selected_project_id)
        return;
    _compact_step = QStringLiteral("sources");
    _apply_responsive_layout(true);
    source_search->setFocus();
}

void AddFromProjectDialog::_show_project_step()
{
    _compact_step = QStringLiteral("projects");
    _apply_responsive_layout(true);
    project_search->setFocus();
}

// The lists take row heights from the items' size hints, not from the row widgets, so each hint
// has to be set again when the mode changes.
void AddFromProjectDialog::_apply_row_heights()
{
    const bool compact = _responsive_mode && _responsive_mode->first;
    for (int i = 0; i < project_list->count(); ++i)
        project_list->item(i)->setSizeHint(QSize(0, project_row_height(compact)));
    for (int i = 0; i < source_list->count(); ++i)
        source_list->item(i)->setSizeHint(QSize(0, source_row_height(compact)));
}

// Picks the mode from the width and arranges footer, columns, margins and rows for it. The first
// flag is for the columns, the second for the footer, and they switch separately: a first layout
// at 680 stacks the columns but keeps the footer in one row, since 680 is below 700 and not below
// 650.
void AddFromProjectDialog::_apply_responsive_layout(bool force)
{
    const int w = width();
    std::pair<bool, bool> mode;
    if (!_responsive_mode) {
        mode = {w < FIRST_COMPACT_BELOW, w < FIRST_COMPACT_FOOTER_BELOW};
    } else {
        mode.first = _responsive_mode->first ? w < STAY_COMPACT_BELOW : w < TURN_COMPACT_BELOW;
        mode.second = _responsive_mode->second ? w < STAY_COMPACT_FOOTER_BELOW : w < TURN_COMPACT_FOOTER_BELOW;
    }
    // Resize events come in long runs, and most of the work below is needed only when a flag
    // flips. Callers that changed the step, or show the dialog, pass `force`.
    if (!force && _responsive_mode == mode)
        return;
    _responsive_mode = mode;
    const auto [compact, compact_footer] = mode;

    _footer_layout->setDirection(compact_footer ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // `QWIDGETSIZE_MAX` lifts the limit again; without it the 430 px cap of the wide footer would
    // remain after switching to the stacked one.
    note_label->setMaximumWidth(compact_footer ? QWIDGETSIZE_MAX : 430);
    for (QPushButton* button : {cancel_button, add_button})
        button->setSizePolicy(compact_footer ? QSizePolicy::Expanding : QSizePolicy::Minimum, QSizePolicy::Fixed);

    _workspace_layout->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    project_column->setMaximumWidth(compact ? QWIDGETSIZE_MAX : 300);
    if (compact) {
        _project_column_layout->setContentsMargins(14, 12, 14, 12);
        _source_column_layout->setContentsMargins(14, 12, 14, 12);
    } else {
        _project_column_layout->setContentsMargins(18, 18, 18, 18);
        _source_column_layout->setContentsMargins(20, 18, 20, 18);
    }
    const int spacing = compact ? 8 : 10;
    _project_column_layout->setSpacing(spacing);
    _source_column_layout->setSpacing(spacing);
    project_list->setSpacing(compact ? 3 : 8);
    source_list->setSpacing(compact ? 3 : 8);
    _apply_row_heights();

    // In compact mode exactly one column is visible, and any step other than "sources" means the
    // project column. The wide layout ignores the step but does not reset it, so a dialog widened
    // during the source step returns to the sources when it is narrowed again.
    const bool source_step = _compact_step == QLatin1String("sources");
    project_column->setVisible(!compact || !source_step);
    source_column->setVisible(!compact || source_step);
    back_button->setVisible(compact && source_step);
}

void AddFromProjectDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    _apply_responsive_layout();
}

void AddFromProjectDialog::showEvent(QShowEvent* event)
{
    apply_responsive_window_bounds(this, std::nullopt, std::nullopt, 0.92, 0.9, false);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    // Forced and placed last, so the layout is settled for the width the dialog has after the
    // calls above, even if the mode did not change.
    _apply_responsive_layout(true);
}

bool AddFromProjectDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Enter opens the project or accepts the source, and is consumed even when the row is
        // disabled, so it goes on to neither the list nor the dialog. Repeats from a held key are
        // not handled here, so one long press does not run these actions again.
        if (enter && !key->isAutoRepeat()) {
            if (watched == project_list) {
                if (row_enabled(project_list->currentItem()))
                    _show_source_step();
                return true;
            }
            if (watched == source_list) {
                _accept_if_selected();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace velmoran
