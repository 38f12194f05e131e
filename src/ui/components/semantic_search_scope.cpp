// Which projects a search window searches: the scope combo, the committed scope, the picker that
// chooses projects, and the index builds that make a chosen set searchable.

#include "ui/components/semantic_search_dialog.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "database/db_manager.h"
#include "ui/background_job.h"
#include "ui/components/semantic_project_picker.h"
#include "util/text.h"

#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>

namespace velmoran {

namespace {

// Turns the scope combo's stored value into a list of candidate project ids and answers whether
// the selected model can search them or is still building them. Choosing a set of projects goes
// through a zero-delay timer, the modal picker, the stored id list, the index builds and then the
// commit, while other scopes commit directly. The commit empties the results and lowers
// _index_ready, leaving _refresh_state to find the new answer. _last_scope_value keeps the scope
// to fall back to on a cancel. Slow checks run in a background job that works on captured copies
// and hands a GuiStep back to the dialog.
const QString CURRENT_PROJECT = QStringLiteral("current_project");
const QString SELECTED_PROJECTS = QStringLiteral("selected_projects");
const QString ALL_PROJECTS = QStringLiteral("all_indexed_projects");

// Any value other than the two tested here, such as that of a combo with no selection, gets the
// current-project help.
QString scope_help_key(const QString& scope)
{
    if (scope == SELECTED_PROJECTS)
        return QStringLiteral("semantic_scope_selected_help");
    if (scope == ALL_PROJECTS)
        return QStringLiteral("semantic_scope_all_help");
    return QStringLiteral("semantic_scope_current_help");
}

} // namespace

QString SemanticSearchDialog::selected_scope() const
{
    return scope_combo->currentData().toString();
}

QList<qint64> SemanticSearchDialog::_scope_candidate_ids() const
{
    const QString scope = selected_scope();
    // Every project, as the last check off the GUI thread listed them: a build's reports ask for
    // the candidates several times each, and listing the projects reads all their rows.
    if (scope == ALL_PROJECTS)
        return _all_project_ids;
    return _candidates_for(scope, _scope_project_ids, _project_id);
}

// Reads no dialog member, so the answer depends only on the scope, ids and project passed in. An
// unrecognised scope is treated as the current project.
QList<qint64> SemanticSearchDialog::_candidates_for(const QString& scope, const QList<qint64>& chosen, qint64 project_id)
{
    if (scope == SELECTED_PROJECTS) {
        // With nothing chosen the open project stands in, so this scope always yields at least one
        // id.
        if (chosen.isEmpty())
            return {project_id};
        QList<qint64> ids = chosen;
        // std::unique merges only neighbours, so the sort must come first: {7, 3, 7} becomes {3,
        // 7, 7} and then {3, 7}.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    if (scope == ALL_PROJECTS) {
        QList<qint64> ids;
        for (const ProjectRecord& project : ProjectManager::get_all_projects())
            ids << project.id;
        return ids;
    }
    return {project_id};
}

// Only the all-projects list is kept, because _scope_candidate_ids rebuilds the lists of the other
// scopes on each call.
void SemanticSearchDialog::_take_scope_candidates(const QString& scope, const QList<qint64>& candidates)
{
    if (scope == ALL_PROJECTS)
        _all_project_ids = candidates;
}

// The rule depends on the scope: a chosen set must be usable in full, one usable project is enough
// across all projects, and otherwise only project_id counts and the candidates are ignored. An
// index usable for a model other than wanted does not count.
bool SemanticSearchDialog::_scope_usable(const QList<qint64>& candidates, const QString& scope, qint64 project_id,
                                         const QString& wanted)
{
    const auto usable = [&wanted](qint64 id) { return semantic_search::usable_model_code(id) == wanted; };
    // std::all_of is true for an empty range, so the emptiness test keeps a scope without
    // candidates from passing as usable.
    if (scope == SELECTED_PROJECTS)
        return !candidates.isEmpty() && std::all_of(candidates.begin(), candidates.end(), usable);
    if (scope == ALL_PROJECTS)
        return std::any_of(candidates.begin(), candidates.end(), usable);
    return usable(project_id);
}

// Counts through the whole chosen set instead of stopping at the first unusable project: two ready
// out of three gives usable false and ready_count 2. Other scopes report a count of 0 whatever is
// ready.
SemanticSearchDialog::ScopeUsability SemanticSearchDialog::_scope_usability(const QList<qint64>& candidates,
                                                                            const QString& scope, qint64 project_id,
                                                                            const QString& wanted)
{
    if (scope != SELECTED_PROJECTS)
        return {_scope_usable(candidates, scope, project_id, wanted), 0};
    ScopeUsability answer;
    for (qint64 id : candidates)
        if (semantic_search::usable_model_code(id) == wanted)
            ++answer.ready_count;
    answer.usable = !candidates.isEmpty() && answer.ready_count == candidates.size();
    return answer;
}

bool SemanticSearchDialog::_scope_has_usable_index(SemanticModelCode code) const
{
    return _scope_usable(_scope_candidate_ids(), selected_scope(), _project_id, to_string(code));
}

// Asks about the selected model only; a candidate being built for another model does not make the
// scope busy.
bool SemanticSearchDialog::_scope_index_busy() const
{
    const QString code = to_string(selected_code());
    const QList<qint64> candidates = _scope_candidate_ids();
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](qint64 id) { return index_coordinator->is_busy(id, code); });
}

// Prefers the coordinator's active build when it belongs to this model and scope, then takes the
// first live build in candidate order.
std::optional<SemanticIndexProgressSnapshot> SemanticSearchDialog::_scope_index_snapshot() const
{
    const SemanticModelCode code = selected_code();
    const QList<qint64> candidates = _scope_candidate_ids();
    if (const auto running = index_coordinator->active_snapshot()) {
        if (running->model_code == code && candidates.contains(running->project_id))
            return running;
    }
    for (qint64 id : candidates) {
        const auto snapshot = index_coordinator->snapshot(id, code);
        if (snapshot && is_live(snapshot->state))
            return snapshot;
    }
    return std::nullopt;
}

void SemanticSearchDialog::_queue_selected_scope_indexes()
{
    if (selected_scope() != SELECTED_PROJECTS)
        return;
    const SemanticModelCode code = selected_code();
    const RuntimePaths paths = manager->paths();
    const QList<qint64> candidates = _scope_candidate_ids();
    // Balanced by the decrement that opens the GUI step. That decrement stands before the early
    // returns, so a failure or a changed selection still lowers the count.
    ++_scope_builds_checking;
    // The probe may hash the model and each project's check reads its index files: which builds
    // are wanted is worked out off the GUI thread, and only the submissions happen here.
    run_background_job(this, QStringLiteral("semantic scope builds"),
                       [this, code, paths, candidates](const std::atomic<bool>&) {
        QList<qint64> wanted;
        std::exception_ptr failure;
        try {
            if (SemanticInstallManager(paths).probe(code).state == SemanticInstallState::READY) {
                // Ids missing from this map read as 0 below, so one test covers both deleted
                // projects and projects without sources.
                QHash<qint64, qint64> source_counts;
                for (const ProjectRecord& project : ProjectManager::get_all_projects())
                    source_counts.insert(project.id, project.source_count);
                const QString code_text = to_string(code);
                for (qint64 id : candidates) {
                    // A deleted project, or one without sources, can never be indexed.
                    if (source_counts.value(id, 0) <= 0)
                        continue;
                    if (semantic_search::usable_model_code(id) == code_text)
                        continue;
                    wanted << id;
                }
            }
        } catch (...) {
            // Held instead of rethrown, so the worker's database cleanup still runs and the GUI
            // step can lower the count before it reports the failure.
            failure = std::current_exception();
        }
        DatabaseManager::close_current_thread();
        return GuiStep([this, code, wanted, failure] {
            --_scope_builds_checking;
            if (failure) {
                error_handler::global_exception_handler(failure);
                return;
            }
            // Another model or scope chosen meanwhile queues builds of its own.
            if (code != selected_code() || selected_scope() != SELECTED_PROJECTS)
                return;
            for (qint64 id : wanted)
                index_coordinator->submit(id, code);
        });
    });
}

// While the picker is pending, _last_scope_value still names the previous scope, which is what a
// cancel needs.
void SemanticSearchDialog::_scope_changed(int index)
{
    const QString scope = scope_combo->itemData(index).toString();
    if (scope == SELECTED_PROJECTS) {
        // Nothing is committed until the picker answers; a cancel goes back to the last scope.
        scope_edit_button->show();
        _update_scope_help();
        _schedule_scope_project_picker(true);
        return;
    }
    _commit_scope_change(scope);
}

// The combo must already show this scope, since _update_scope_help reads the combo and not the
// argument.
void SemanticSearchDialog::_commit_scope_change(const QString& scope)
{
    _last_scope_value = scope;
    scope_edit_button->setVisible(scope == SELECTED_PROJECTS);
    _clear_result_cards(QString());
    // False clears the filter without starting a search, which would run before the new scope has
    // been checked.
    _clear_source_filter(false);
    _clear_search_snapshot();
    _update_scope_help();
    // The new scope's indexes are checked off the GUI thread; nothing is searchable until then.
    _index_ready = false;
    _sync_busy_controls();
    _refresh_state();
}

void SemanticSearchDialog::_schedule_scope_project_picker(bool revert_on_cancel)
{
    // Requests are merged with OR, so an edit request arriving after a scope change cannot lose
    // the duty to revert on cancel.
    _project_picker_revert_on_cancel = _project_picker_revert_on_cancel || revert_on_cancel;
    if (_project_picker || _project_picker_open_pending)
        return;
    _project_picker_open_pending = true;
    // Out of the combo box's activation handler: the picker runs a nested event loop.
    QTimer::singleShot(0, this, &SemanticSearchDialog::_open_scheduled_scope_project_picker);
}

void SemanticSearchDialog::_open_scheduled_scope_project_picker()
{
    if (!_project_picker_open_pending || _project_picker)
        return;
    // Both request flags are taken and reset before the picker opens, so that a later request
    // starts from its own values.
    _project_picker_open_pending = false;
    const bool revert = _project_picker_revert_on_cancel;
    _project_picker_revert_on_cancel = false;

    // The dialog may be destroyed during the picker's nested event loop, so this pointer is tested
    // before a member is touched again.
    const QPointer<SemanticSearchDialog> alive(this);
    const std::optional<QSet<qint64>> chosen = _choose_scope_projects();
    if (!alive)
        return;
    if (!chosen) {
        if (revert) {
            const int index = scope_combo->findData(_last_scope_value);
            // Blocked so that the reset is not handled as a user's choice. A value the combo does
            // not hold gives -1, which becomes the first entry.
            const QSignalBlocker blocker(scope_combo);
            scope_combo->setCurrentIndex(std::max(index, 0));
        }
        _commit_scope_change(selected_scope());
        return;
    }
    QList<qint64> ids(chosen->begin(), chosen->end());
    std::sort(ids.begin(), ids.end());
    _scope_project_ids = ids;
    _last_scope_value = SELECTED_PROJECTS;
    {
        const QSignalBlocker blocker(scope_combo);
        scope_combo->setCurrentIndex(std::max(scope_combo->findData(SELECTED_PROJECTS), 0));
    }
    // The id list and the combo must both be set by now, because the queueing reads its candidates
    // back from them.
    _queue_selected_scope_indexes();
    _commit_scope_change(SELECTED_PROJECTS);
}

// No value means a cancel, an accepted but empty selection, or a picker destroyed while it was
// open.
std::optional<QSet<qint64>> SemanticSearchDialog::_choose_scope_projects()
{
    const QSet<qint64> preselected(_scope_project_ids.begin(), _scope_project_ids.end());
    auto* picker = new _SemanticProjectPicker(preselected, *i18n, this, selected_code(), _project_id);
    _project_picker = picker;
    const QPointer<_SemanticProjectPicker> guard(picker);
    const int answer = picker->exec();
    // The picker may have gone down together with this dialog, so this return touches no member.
    if (!guard)
        return std::nullopt;
    std::optional<QSet<qint64>> result;
    if (answer == QDialog::Accepted) {
        const QSet<qint64> ids = picker->selected_project_ids();
        if (!ids.isEmpty())
            result = ids;
    }
    _project_picker = nullptr;
    picker->deleteLater();
    return result;
}

void SemanticSearchDialog::_edit_selected_projects()
{
    if (selected_scope() != SELECTED_PROJECTS)
        return;
    // A cancelled edit keeps the chosen-projects scope and its old ids, so no revert is asked for.
    _schedule_scope_project_picker(false);
}

void SemanticSearchDialog::_update_scope_help()
{
    const QString scope = selected_scope();
    // The outer strip removes the joining space when either text is empty.
    const QString help = text::strip(text::strip(i18n->t(scope_help_key(scope))) + ' '
                                     + text::strip(i18n->t(QStringLiteral("semantic_multilingual_auto_help"))));
    scope_help_label->setText(help);
    scope_combo->setToolTip(help);
    scope_combo->setAccessibleDescription(help);
    scope_edit_button->setVisible(scope == SELECTED_PROJECTS);
}

void SemanticSearchDialog::_clear_source_filter(bool run_search)
{
    _source_filter_id.reset();
    _source_filter_title.clear();
    filter_bar->hide();
    _current_limit = 20;
    // Two characters is also the least that _sync_busy_controls accepts for the search button.
    if (run_search && text::length(text::strip(query_input->text())) >= 2)
        _search();
}

} // namespace velmoran
