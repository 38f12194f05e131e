// Project tags on the workspace: the tag manager of one source, the filter chips above the cards,
// the lasting colour of every tag of a project, and clearing all tags at once.

#include "ui/pages/project_view.h"

#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "ui/components/flow_layout.h"
#include "ui/components/panel_text.h"
#include "ui/components/source_card.h"
#include "ui/components/tag_manager_dialog.h"
#include "ui/library_prompts.h"
#include "ui/pages/source_card_display.h"
#include "util/text.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace velmoran {

namespace {

// A pattern that cannot be filled in is shown as it stands, so the toast still carries text when
// the formatting returns no value.
QString tag_toast(const char* key, const QString& tag)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, {{QStringLiteral("tag"), tag}}).value_or(pattern);
}

// Writes the JSON array text that a loaded record keeps in source.tags and that stored_tags()
// reads back. An empty list would become an empty array, not an absent value; the removal path
// handles that case itself.
QString dump_tag_list(const QStringList& tags)
{
    json::Json list = json::Json::array();
    for (const QString& tag : tags)
        list.push_back(json::to_utf8(tag));
    return QString::fromStdString(json::dump(list, json::DumpOptions::standard()));
}

// Code-point order: QString's operator< compares UTF-16 units, which puts characters outside the
// basic plane before U+E000..U+FFFF.
bool code_point_less(const QString& a, const QString& b)
{
    // For example U+1F600 is held as the units D83D DE00, so by units it would sort before U+FF01,
    // while by code points it comes after it.
    return text::to_code_points(a) < text::to_code_points(b);
}

// Gives a writable pointer into the caller's vector, so edits land in the loaded record itself. It
// holds only until the vector is refilled or grows; no id, or an id that is not loaded, gives
// nullptr.
SourceCardRecord* loaded_record(std::vector<SourceCardRecord>& records, std::optional<qint64> source_id)
{
    if (!source_id)
        return nullptr;
    for (SourceCardRecord& record : records) {
        if (record.source.source.id == *source_id)
            return &record;
    }
    return nullptr;
}

// A record without tags is passed on as an invalid QVariant, which keeps "no value" distinct from
// an empty string.
QStringList stored_tags(const SourceCardRecord& record)
{
    return card_display::_parse_tags(record.source.tags ? QVariant(*record.source.tags) : QVariant());
}

} // namespace

// Asks the library on each call and ignores the loaded records, so a change must be written to the
// library before this is used to redraw anything.
QStringList ProjectView::_sorted_project_tags() const
{
    if (!current_project)
        return {};
    return _sorted_tags(LibraryManager::get_all_project_tags(current_project->id));
}

QStringList ProjectView::_sorted_tags(const QSet<QString>& distinct)
{
    // A QSet iterates in no dependable order. The sort fixes the order of the chips and also the
    // order in which new tags are given their colours.
    QStringList tags(distinct.begin(), distinct.end());
    std::sort(tags.begin(), tags.end(), code_point_less);
    return tags;
}

QList<QPushButton*> ProjectView::tag_filter_chips() const
{
    QList<QPushButton*> chips;
    for (int i = 0; i < tag_filter_chip_layout->count(); ++i) {
        // Layout items without a widget yield null here and are skipped. Chips waiting for
        // deletion are not found either, since the rebuild takes them out of the layout first.
        if (auto* chip = qobject_cast<QPushButton*>(tag_filter_chip_layout->itemAt(i)->widget()))
            chips << chip;
    }
    return chips;
}

// ---- Colours -------------------------------------------------------------------------------------

void ProjectView::_ensure_project_tag_colors(const QStringList& tags)
{
    const QStringList& palette = card_display::TAG_COLOR_PALETTE();
    // The slot counts every colour ever given in the project, so a removed tag's colour is not
    // handed to the next new tag.
    qsizetype slot = _project_tag_colors.size();
    bool added = false;
    for (const QString& raw : tags) {
        const QString tag = text::strip(raw);
        // Colours are keyed by the stripped tag. The lookup also skips a tag repeated within the
        // same list, because its first occurrence has been inserted by then.
        if (tag.isEmpty() || _project_tag_colors.contains(tag))
            continue;
        // The palette is reused in turn: with 8 colours and 10 tags already known, the next new
        // tag gets entry 2 and the one after it entry 3. The palette must not be empty, as its
        // size is the divisor.
        _project_tag_colors.insert(tag, palette.value(static_cast<int>(slot % palette.size())));
        ++slot;
        added = true;
    }
    if (added)
        _save_project_tag_colors();
}

void ProjectView::_save_project_tag_colors()
{
    if (!current_project)
        return;
    const std::string project_key = QString::number(current_project->id).toStdString();
    SettingsRecord colors = SettingsRecord::object();
    // Sorted, so the stored entry does not depend on the hash order of the page's map.
    QStringList keys = _project_tag_colors.keys();
    std::sort(keys.begin(), keys.end(), code_point_less);
    for (const QString& tag : keys)
        colors[tag.toStdString()] = _project_tag_colors.value(tag).toStdString();
    // Only this project's entry is replaced, and as a whole; the colours of other projects stay. A
    // missing or non-object container is made an object first so that the keyed write below has
    // something to write into.
    update_settings([&](SettingsRecord& settings) {
        auto all = settings.find("project_tag_colors");
        if (all == settings.end() || !all->is_object())
            settings["project_tag_colors"] = SettingsRecord::object();
        settings["project_tag_colors"][project_key] = colors;
    });
}

// ---- Filter chips --------------------------------------------------------------------------------

void ProjectView::_sync_project_tags(const std::optional<QStringList>& sorted_tags)
{
    // Without a project the colours are dropped from memory only, not from the settings. The
    // explicit empty list spares the rebuild a lookup of its own.
    if (!current_project) {
        _project_tag_colors.clear();
        _rebuild_tag_filter_chips(QStringList());
        return;
    }
    const QStringList tags = sorted_tags ? *sorted_tags : _sorted_project_tags();
    // Colours come before the chips, because the rebuild reads them from the map.
    _ensure_project_tag_colors(tags);
    const QSet<QString> present(tags.begin(), tags.end());
    // A filter on a tag that no longer exists would have no chip to switch it off, so it is
    // dropped. erase() returns the next position, which is why only the other branch advances.
    for (auto it = _selected_tag_filters.begin(); it != _selected_tag_filters.end();) {
        if (present.contains(*it))
            ++it;
        else
            it = _selected_tag_filters.erase(it);
    }
    _rebuild_tag_filter_chips(tags);
}

void ProjectView::_rebuild_tag_filter_chips(const std::optional<QStringList>& given)
{
    if (_popup_depth > 0) {
        // A chip may be the one whose menu is open: the chips are redrawn when it has closed.
        _library_refresh_deferred = true;
        return;
    }
    // takeAt() hands over the layout item but not the widget, so both are disposed of. The widget
    // is hidden at once because deleteLater() waits for the event loop, and the old chip would
    // otherwise stay visible beside the new ones.
    while (QLayoutItem* item = tag_filter_chip_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const QStringList tags = given ? *given : _sorted_project_tags();
    tag_filter_bar->setVisible(!tags.isEmpty());
    const qsizetype selected = _selected_tag_filters.size();
    tag_filter_clear_button->setVisible(selected > 0);
    // With two filters selected, the translated label is followed by "(2)".
    tag_filter_clear_button->setText(selected > 0 ? tr_key("clear") + QStringLiteral(" (%1)").arg(selected)
                                                  : tr_key("clear"));
    const QString fallback = card_display::TAG_COLOR_PALETTE().value(0);
    for (const QString& tag : tags) {
        const bool on = _selected_tag_filters.contains(tag);
        // A button reads "&" as a shortcut marker, so the tag is escaped for display; the handlers
        // below keep the raw tag.
        auto* chip = new QPushButton(mnemonic_safe(tag), tag_filter_chip_rail);
        chip->setCheckable(true);
        chip->setChecked(on);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        chip->setStyleSheet(card_display::_tag_filter_stylesheet(_project_tag_colors.value(tag, fallback), on));
        chip->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(chip, &QWidget::customContextMenuRequested, this, &ProjectView::_open_tag_filter_context_menu);
        // Queued: toggling rebuilds the chips, which must not delete the chip inside its own click.
        connect(chip, &QPushButton::clicked, this, [this, tag] { _toggle_tag_filter(tag); }, Qt::QueuedConnection);
        tag_filter_chip_layout->addWidget(chip);
    }
}

void ProjectView::_toggle_tag_filter(const QString& tag)
{
    if (_selected_tag_filters.contains(tag))
        _selected_tag_filters.remove(tag);
    else
        _selected_tag_filters.insert(tag);
    _rebuild_tag_filter_chips();
    _apply_library_filters();
}

void ProjectView::_clear_tag_filters()
{
    if (_selected_tag_filters.isEmpty())
        return;
    _selected_tag_filters.clear();
    _rebuild_tag_filter_chips();
    _apply_library_filters();
}

void ProjectView::_open_tag_filter_context_menu(const QPoint& position)
{
    if (!current_project)
        return;
    // Called through the signal, sender() is the chip and the position is relative to it. A direct
    // call has no sender and is measured from the bar.
    QWidget* origin = qobject_cast<QWidget*>(sender());
    if (!origin)
        origin = tag_filter_bar;
    QPoint global = origin->mapToGlobal(position);
    // isNull() means exactly (0, 0), which is taken as no usable position.
    if (global.isNull())
        global = QCursor::pos();
    // exec() runs a nested event loop in which the page, and the menu as its child, may be
    // destroyed. Both are therefore held through QPointer and checked afterwards.
    QPointer<ProjectView> self(this);
    QPointer<QMenu> menu(new QMenu(this));
    _apply_context_menu_style(menu);
    QAction* clear_all = menu->addAction(tr_key("clear_all_project_tags"));
    clear_all->setEnabled(!LibraryManager::get_all_project_tags(current_project->id).isEmpty());
    // While the popup depth is above zero, the chip rebuild is put off, so the chip under the menu
    // survives.
    _popup_started();
    QAction* chosen = menu->exec(global);
    if (!self)
        return;
    // Decided before the menu is deleted, since the action belongs to it. A dismissed menu returns
    // null, which does not match.
    const bool clear = menu && chosen == clear_all;
    delete menu.data();
    _popup_finished();
    if (clear)
        _clear_all_project_tags();
}

void ProjectView::_clear_all_project_tags()
{
    if (!current_project)
        return;
    // Every tag of every source goes at once and cannot be brought back: asked first, as the
    // workspace's other bulk deletions are.
    const qint64 project_id = current_project->id;
    QPointer<ProjectView> self(this);
    _popup_started();
    const bool confirmed = confirm_loss(this, tr_key("clear_all_project_tags"), tr_key("clear_all_project_tags"),
                                        QString(), tr_key("clear"));
    if (!self)
        return;
    _popup_finished();
    // The project may have changed while the question was open; the answer counts only for the
    // project it was asked about.
    if (!confirmed || !current_project || current_project->id != project_id)
        return;
    LibraryManager::clear_all_tags(current_project->id);
    // The loaded records are brought in line by hand, so the refreshes below show the cleared
    // state without a reload.
    for (SourceCardRecord& record : _all_sources)
        record.source.tags.reset();
    _selected_tag_filters.clear();
    _refresh_active_tag_manager_dialog();
    // The colour map is left alone, so a tag added again later gets its former colour.
    _sync_project_tags();
    _apply_library_filters();
    _update_project_summary();
    Q_EMIT library_changed();
    _show_toast(tr_key("project_tags_cleared"), QStringLiteral("success"), 1500);
}

// ---- The tag manager -----------------------------------------------------------------------------

void ProjectView::_manage_source_tags(qint64 source_id, const QPoint& global_pos)
{
    _show_tag_manager_dialog(source_id, global_pos);
}

void ProjectView::_show_tag_manager_dialog(qint64 source_id, const QPoint& position)
{
    Q_UNUSED(position);
    const SourceCardRecord* record = _find_source(source_id);
    if (!record || !current_project)
        return;
    auto* dialog = new TagManagerDialog(card_display::_display_title(record->source.source), window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &TagManagerDialog::add_requested, this, &ProjectView::_add_tag_to_active_dialog_source);
    connect(dialog, &TagManagerDialog::remove_requested, this, &ProjectView::_remove_tag_from_active_dialog_source);
    connect(dialog, &QDialog::finished, this, &ProjectView::_clear_active_tag_manager_dialog);
    // Both members are set before the refresh, which reads them, and before exec(), during which
    // the add and remove slots use them to find the source.
    _tag_manager_dialog = dialog;
    _tag_manager_source_id = source_id;
    _refresh_active_tag_manager_dialog();
    // Blocks until the dialog closes. The dialog deletes itself on close, so it must not be
    // touched after this call.
    dialog->exec();
}

void ProjectView::_refresh_active_tag_manager_dialog()
{
    if (!_tag_manager_dialog)
        return;
    const SourceCardRecord* record = _find_source(_tag_manager_source_id);
    if (!record || !current_project) {
        // The source is no longer loaded or the project is gone. Rejecting emits finished, which
        // resets both members.
        _tag_manager_dialog->reject();
        return;
    }
    _tag_manager_dialog->set_tag_state(card_display::_display_title(record->source.source), stored_tags(*record),
                                       _sorted_project_tags(), _project_tag_colors);
}

void ProjectView::_clear_active_tag_manager_dialog(int result)
{
    Q_UNUSED(result);
    // With these reset, later refreshes do nothing and the add and remove slots find no record.
    _tag_manager_dialog.clear();
    _tag_manager_source_id.reset();
}

void ProjectView::_add_tag_to_active_dialog_source(const QString& raw_tag)
{
    SourceCardRecord* record = loaded_record(_all_sources, _tag_manager_source_id);
    if (!record)
        return;
    const QString tag = text::collapse_whitespace(raw_tag);
    if (tag.isEmpty())
        return;
    const QStringList old_tags = stored_tags(*record);
    const QString lowered = text::lower(tag);
    for (const QString& existing : old_tags) {
        // Case is ignored: "Draft" is refused when "draft" exists. A tag that is accepted keeps
        // the case it was typed in.
        if (text::lower(existing) == lowered) {
            _show_toast(tr_key("tag_already_exists"), QStringLiteral("warning"), 1400);
            return;
        }
    }
    if (record->source.project_source_id <= 0)
        return;
    // The library is written first, because the refreshes below read the project's tags from it.
    LibraryManager::add_tag(record->source.project_source_id, tag);
    record->source.tags = dump_tag_list(old_tags + QStringList{tag});
    // Done ahead of the dialog refresh, which is handed the colour map; the sync that would also
    // assign the colour runs only after it.
    _ensure_project_tag_colors({tag});
    _refresh_active_tag_manager_dialog();
    _sync_project_tags();
    _apply_library_filters();
    _update_project_summary();
    Q_EMIT library_changed();
    _show_toast(tag_toast("added_tag", tag), QStringLiteral("success"), 1200);
}

void ProjectView::_remove_tag_from_active_dialog_source(const QString& raw_tag)
{
    SourceCardRecord* record = loaded_record(_all_sources, _tag_manager_source_id);
    if (!record || record->source.project_source_id <= 0)
        return;
    LibraryManager::remove_tag(record->source.project_source_id, raw_tag);
    // Stripped and case-folded on both sides, so removing "Draft" also drops "draft " from the
    // loaded list.
    const QString removed = text::casefold(text::strip(raw_tag));
    QStringList kept;
    for (const QString& existing : stored_tags(*record)) {
        if (text::casefold(text::strip(existing)) != removed)
            kept << existing;
    }
    // Removing the last tag leaves no value instead of an empty array, the same state that
    // clearing the whole project leaves.
    record->source.tags = kept.isEmpty() ? std::nullopt : std::optional<QString>(dump_tag_list(kept));
    _refresh_active_tag_manager_dialog();
    // If this was the last source with the tag, the sync also drops it from the selected filters,
    // so it must come before the cards are filtered.
    _sync_project_tags();
    _apply_library_filters();
    _update_project_summary();
    Q_EMIT library_changed();
    _show_toast(tag_toast("removed_tag", text::strip(raw_tag)), QStringLiteral("success"), 1200);
}

} // namespace velmoran
