// The search window's refinement within results and its exports.
#include "ui/components/semantic_search_dialog.h"

#include "core/i18n.h"
#include "core/semantic_manifest.h"
#include "ui/components/semantic_refine_dialog.h"
#include "ui/components/semantic_search_export.h"
#include "ui/components/semantic_search_refinement.h"
#include "util/text.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace velmoran {

namespace {

// Refinement pays off only above this many loaded passages.
constexpr int REFINE_MIN_BASE_RESULTS = 50;
// Pause between two looks at the search task while _restore_after_refinement_session_expiry waits
// for it to stop.
constexpr int EXPIRY_RESTORE_STEP_MS = 25;
constexpr int SAVED_NOTICE_MS = 3500;

} // namespace

// ---- Refinement ----------------------------------------------------------------------------------

void SemanticSearchDialog::_update_refine_button_visibility()
{
    // The test counts the base results, not the shown ones, so a refinement that narrows 120
    // passages to 3 does not hide its own button. The bound is strict: 50 loaded passages are too
    // few, 51 are enough.
    const bool eligible = _base_results.size() > REFINE_MIN_BASE_RESULTS && !_decision_required;
    refine_button->setVisible(eligible && !_results_busy);
    refine_button->setEnabled(eligible && !_results_busy);
    if (_refine_dialog)
        _refresh_refinement_count();
    // isHidden() gives the button's own flag, whereas isVisible() would also be false whenever the
    // window itself is not on screen.
    _sync_footer_layout(!more_button->isHidden());
}

// Without an argument the number shown is _display_atomic_count. _clear_refinement passes the size
// of the base list instead, as it does not set that field itself.
void SemanticSearchDialog::_refresh_refinement_count(std::optional<int> visible_count)
{
    if (_refine_dialog)
        _refine_dialog->set_counts(visible_count.value_or(_display_atomic_count), static_cast<int>(_base_results.size()));
}

void SemanticSearchDialog::_refine_query()
{
    if (_base_results.isEmpty())
        return;
    // The dialog is built on first use and kept, so the connections are made once; connecting
    // again at a later call would make one click start its slot twice.
    if (!_refine_dialog) {
        _refine_dialog = new SemanticRefineDialog(this, i18n);
        connect(_refine_dialog, &SemanticRefineDialog::apply_requested, this,
                &SemanticSearchDialog::_apply_refinement_from_dialog);
        connect(_refine_dialog, &SemanticRefineDialog::clear_requested, this, &SemanticSearchDialog::_clear_refinement);
        connect(_refine_dialog, &SemanticRefineDialog::cancel_requested, this, &SemanticSearchDialog::_cancel_refinement);
        connect(_refine_dialog, &QDialog::finished, this, &SemanticSearchDialog::_refine_dialog_finished);
    }
    _refine_dialog->set_counts(_display_atomic_count, static_cast<int>(_base_results.size()));
    _refine_dialog->set_query(_refinement_query);
    // show() does not bring back a minimized window, so that flag is dropped first; other state
    // bits, such as maximized, are kept.
    _refine_dialog->setWindowState(_refine_dialog->windowState() & ~Qt::WindowMinimized);
    _refine_dialog->show();
    _refine_dialog->raise();
    _refine_dialog->activateWindow();
    _refine_dialog->query_input->setFocus(Qt::OtherFocusReason);
}

void SemanticSearchDialog::_apply_refinement_from_dialog(const QString& query)
{
    _pending_refinement_query = text::strip(query);
    if (_refine_dialog)
        _refine_dialog->set_busy(true);
    // A refinement that cannot start must not leave its text pending: the next ordinary search's
    // failure or cancellation would be taken for a refinement's and lose its status.
    if (!_apply_refinement(query)) {
        _pending_refinement_query.clear();
        if (_refine_dialog)
            _refine_dialog->set_busy(false);
    }
}

bool SemanticSearchDialog::_apply_refinement(const QString& query)
{
    const QString trimmed = text::strip(query);
    // These refusals come before any field changes, so a false answer here leaves nothing to undo.
    // The length is measured after trimming, so padding with spaces does not help a short query.
    if (text::length(trimmed) < SemanticRefineDialog::MIN_QUERY_LENGTH || _base_results.isEmpty()
        || _search_task->isRunning())
        return false;

    SemanticRefinementRequest request;
    // An empty member token becomes an absent one, which sends run_semantic_refinement to a fresh
    // search instead of the stored set.
    if (!_result_set_token.isEmpty())
        request.result_set_token = _result_set_token;
    request.query = trimmed;
    // Every base record adds its key, but one without a passage id adds nothing to passage_ids. If
    // none has an id, that list stays empty and stands for the whole stored set; base_keys then
    // does the narrowing.
    for (const QVariant& value : _base_results) {
        const QVariantMap record = value.toMap();
        request.base_keys.insert(_result_key(record));
        const QString passage = text::strip(record.value(QStringLiteral("passage_id")).toString());
        if (!passage.isEmpty())
            request.passage_ids << passage;
    }
    request.model_code = to_string(selected_code());
    request.executed_scope = _executed_scope;
    request.executed_project_ids = _executed_project_ids;
    request.executed_filter_id = _executed_filter_id;
    request.project_id = _project_id;
    request.key_of = &SemanticSearchDialog::_result_key;

    // A cancelled or failed refinement puts back what the window said before it.
    _status_before_refinement = {_result_status_key, _result_status_values};
    _pending_refinement_query = trimmed;
    _search_cancelling = false;
    _search_wait_message_active = false;
    _search_wait_message_index = 0;
    _search_wait_message_timer->stop();
    _search_progress_metric.clear();
    _search_idle_timer->stop();
    // The lambda runs on the search thread, so it captures a copy of the request and the task
    // pointer, not the window. Progress leaves as a signal, which Qt by default queues for
    // receivers living in another thread.
    _PersistentSemanticSearchTask* task = _search_task;
    const bool started = _start_search_task(
        selected_code(), [request, task](SemanticWorker& worker, const SemanticTaskCancel& cancel) -> QVariant {
            return run_semantic_refinement(request, &worker, cancel,
                                           [task](const QString& stage, int current, int total, const QString& detail) {
                                               Q_EMIT task->progress_changed(stage, current, total, detail);
                                           });
        });
    // No run means no later end that would clear these two fields, so both are reset here.
    if (!started) {
        _pending_refinement_query.clear();
        _status_before_refinement.reset();
        return false;
    }
    _set_results_busy(true);
    return true;
}

void SemanticSearchDialog::_cancel_refinement()
{
    if (!_search_task->isRunning()) {
        if (_refine_dialog)
            _refine_dialog->set_busy(false);
        return;
    }
    // Cancelling is a request: the run notices it between pages and ends some time later. The
    // dialog is therefore shown as cancelling, not idle, and the controls are synced with the flag
    // already raised.
    _search_cancelling = true;
    _search_wait_message_active = false;
    _search_wait_message_timer->stop();
    _set_result_status(QStringLiteral("semantic_search_cancelling"));
    _search_task->cancel();
    if (_refine_dialog)
        _refine_dialog->set_cancelling();
    _sync_busy_controls();
}

void SemanticSearchDialog::_refinement_ended_without_result()
{
    // The saved pair is used once and then dropped, so a call with no refinement behind it leaves
    // the status alone.
    if (_status_before_refinement)
        _set_result_status(_status_before_refinement->first, _status_before_refinement->second);
    _status_before_refinement.reset();
    if (_refine_dialog) {
        _refine_dialog->set_busy(false);
        _refresh_refinement_count();
    }
}

void SemanticSearchDialog::_refine_dialog_finished(int)
{
    // Closing the dialog does not stop a running refinement; its busy look stays until the end of
    // the run clears it.
    if (_refine_dialog && !_search_task->isRunning())
        _refine_dialog->set_busy(false);
}

void SemanticSearchDialog::_show_refined_results(const QVariantMap& payload)
{
    if (payload.value(QStringLiteral("refinement_session_expired")).toBool()) {
        if (_refine_dialog)
            _refine_dialog->set_busy(false);
        // The token goes first, so the restored payload carries an empty one and later paging
        // takes the path without a stored set. The restore waits for the event loop because
        // _clear_refinement returns without effect while the task still counts as running.
        _release_result_set_session();
        QTimer::singleShot(0, this, &SemanticSearchDialog::_restore_after_refinement_session_expiry);
        return;
    }
    _search_completion_pending = false;
    if (_close_pending_flag)
        return;
    _status_before_refinement.reset();
    // The keys are taken from the window's present list rather than from the request, so what is
    // shown stays within what the window holds now.
    QSet<SemanticResultKey> base_keys;
    for (const QVariant& record : _base_results)
        base_keys.insert(_result_key(record.toMap()));
    const QVariantList refined = semantic_refined_results(payload.value(QStringLiteral("refinement_results")).toList(),
                                                          base_keys, &SemanticSearchDialog::_result_key);
    const QString query = text::strip(payload.value(QStringLiteral("refinement_query")).toString());
    _refinement_active = true;
    _refinement_query = query.isEmpty() ? _refinement_query : query;
    _pending_refinement_query.clear();
    _display_atomic_count = static_cast<int>(refined.size());

    // No match clears the cards but leaves _base_results alone, so _clear_refinement can still
    // bring the whole list back.
    if (!refined.isEmpty())
        _show_results(_loaded_set_payload(refined, true));
    else
        _clear_result_cards(QString());
    // Written after the list was shown or cleared, so it replaces any status that step left. With
    // 120 base results and 7 matches, count is 7 and total is 120.
    _set_result_status(QStringLiteral("semantic_refined_result_count"),
                       {{QStringLiteral("count"), _display_atomic_count},
                        {QStringLiteral("total"), static_cast<int>(_base_results.size())}});
    _update_refine_button_visibility();
    _refresh_refinement_count(_display_atomic_count);
    if (_refine_dialog) {
        _refine_dialog->set_busy(false);
        _refine_dialog->set_counts(_display_atomic_count, static_cast<int>(_base_results.size()));
    }
    _sync_tab_order();
}

// Wraps records already loaded in the shape of a search answer, so _show_results can draw a
// refined or restored list without asking the service again.
QVariantMap SemanticSearchDialog::_loaded_set_payload(const QVariantList& results, bool refinement) const
{
    // The list counts as complete: its own size is the exact total, and there is no cursor to page
    // on from.
    const QVariantMap diagnostic{{QStringLiteral("total_direct_count"), results.size()},
                                 {QStringLiteral("count_is_lower_bound"), false},
                                 {QStringLiteral("has_more"), false},
                                 {QStringLiteral("next_cursor"), QString()},
                                 {QStringLiteral("result_mode"), QStringLiteral("all_direct")},
                                 {QStringLiteral("result_set_token"), _result_set_token}};
    QVariantList project_ids;
    for (qint64 id : _executed_project_ids)
        project_ids << id;
    // The executed values describe the search that produced these records; the input field and the
    // source filter may have changed since.
    QVariantMap snapshot{{QStringLiteral("query"), _executed_query},
                         {QStringLiteral("model_code"), _executed_model_code},
                         {QStringLiteral("model_revision"), _executed_model_revision},
                         {QStringLiteral("source_filter_id"),
                          _executed_filter_id ? QVariant(*_executed_filter_id) : QVariant()},
                         {QStringLiteral("scope"), _executed_scope},
                         {QStringLiteral("project_ids"), project_ids},
                         {QStringLiteral("result_mode"), QStringLiteral("all_direct")}};
    if (refinement)
        snapshot.insert(QStringLiteral("refinement"), true);
    return {{QStringLiteral("results"), results},
            {QStringLiteral("broader_results"), QVariantList()},
            {QStringLiteral("omissions"), QVariantList()},
            {QStringLiteral("diagnostic"), diagnostic},
            {QStringLiteral("snapshot"), snapshot}};
}

void SemanticSearchDialog::_restore_after_refinement_session_expiry()
{
    // Tries again every 25 ms until the task has stopped; _clear_refinement called earlier would
    // return at its guard and leave the refined list standing.
    if (_search_task->isRunning()) {
        QTimer::singleShot(EXPIRY_RESTORE_STEP_MS, this, &SemanticSearchDialog::_restore_after_refinement_session_expiry);
        return;
    }
    _clear_refinement();
}

void SemanticSearchDialog::_clear_refinement()
{
    if (_base_results.isEmpty() || _search_task->isRunning())
        return;
    // The refined state is reset before _show_results, so code that it runs already sees an
    // unrefined window.
    _refinement_active = false;
    _refinement_query.clear();
    _pending_refinement_query.clear();
    const QVariantList base = _base_results;
    _show_results(_loaded_set_payload(base, false));
    _refresh_refinement_count(static_cast<int>(base.size()));
    if (_refine_dialog) {
        _refine_dialog->set_busy(false);
        _refine_dialog->set_query(QString());
        _refine_dialog->set_counts(static_cast<int>(base.size()), static_cast<int>(base.size()));
    }
}

// ---- Export --------------------------------------------------------------------------------------

void SemanticSearchDialog::_update_export_action_texts()
{
    if (!export_report_action)
        return;
    const SemanticExportActionState state = semantic_export_action_state(_results, _selected_results(), _selection_mode);
    export_report_action->setEnabled(state.report_enabled);
    export_pages_action->setEnabled(state.pages_enabled);
    export_report_action->setText(i18n->t(state.report_key));
    export_pages_action->setText(i18n->t(state.pages_key));
}

QVariantList SemanticSearchDialog::_export_results(bool page_only) const
{
    return semantic_export_payload(_results, _selected_results(), _selection_mode, page_only);
}

void SemanticSearchDialog::_export_report()
{
    _run_export(false);
}

void SemanticSearchDialog::_export_pages()
{
    _run_export(true);
}

void SemanticSearchDialog::_run_export(bool pages)
{
    // With nothing to export, the call ends before the exporter is started.
    const QVariantList payload = _export_results(pages);
    if (payload.isEmpty())
        return;
    SemanticExportSearchFacts facts;
    facts.model_code = _executed_model_code;
    facts.model_revision = _executed_model_revision;
    facts.refinement_shown = _refinement_active;
    facts.refinement_query = _refinement_query;
    facts.base_result_count = _base_results.size();
    facts.refined_result_count = _display_atomic_count;
    const SemanticExportOutcome outcome = SemanticResultExporter::run(
        pages ? SemanticExportKind::PAGES : SemanticExportKind::REPORT, this,
        i18n->t(pages ? QStringLiteral("semantic_export_pages") : QStringLiteral("semantic_export_report")), _project_id,
        _executed_query, payload, semantic_export_options(facts, payload));
    // Any other status ends without a message.
    if (outcome.status == SemanticExportOutcome::SAVED)
        _show_export_saved_feedback(outcome.path);
    else if (outcome.status == SemanticExportOutcome::FAILED)
        _show_error(outcome.error);
}

void SemanticSearchDialog::_show_export_saved_feedback(const QString& filename)
{
    // Plain text keeps a file name with characters such as < or & from being read as markup.
    feedback_status_label->setTextFormat(Qt::PlainText);
    feedback_status_label->setText(semantic_export_saved_text(*i18n, filename));
    feedback_status_label->show();
    // The window as context drops the timer's call once the window is gone; the QPointer covers a
    // label deleted before it.
    QPointer<QLabel> label(feedback_status_label);
    QTimer::singleShot(SAVED_NOTICE_MS, this, [label] {
        if (label)
            label->hide();
    });
}

} // namespace velmoran
