// The search window's requests: first searches with their cache preflight, the pages of a stored
// result set, the re-run after an expired set, query edits and the source filter.

#include "ui/components/semantic_search_dialog.h"
#include "ui/components/semantic_refine_dialog.h"

#include "core/i18n.h"
#include "core/log.h"
#include "core/manager_support.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_scope.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "ui/components/search_field.h"
#include "util/text.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace velmoran {

namespace {

using semantic_search::SemanticSearchOutcome;
using semantic_search::SemanticSearchResult;
using semantic_search::SemanticSearchService;

// Page length of a discover search and of stored result pages, and also the bound above which
// _is_many_result_set speaks of many results.
constexpr int PAGE_SIZE = 26;

// The mapping form the window keeps: objects as maps and arrays as lists, all the way down.
QVariant request_variant_of(const nlohmann::ordered_json& value)
{
    // Recursion ends at scalars, which the shared converter handles. QVariantMap sorts by key, so
    // the order of an ordered_json object is lost, while arrays keep theirs.
    if (value.is_object()) {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), request_variant_of(it.value()));
        return map;
    }
    if (value.is_array()) {
        QVariantList list;
        for (const auto& item : value)
            list << request_variant_of(item);
        return list;
    }
    return manager_support::json_to_variant(value);
}

// Turns the results of a single-project search into records. Keys are compared and exports made
// from these maps later, so a record that names no project is given the searched one.
QVariantList records(const std::vector<SemanticSearchResult>& results, qint64 project_id)
{
    QVariantList list;
    list.reserve(qsizetype(results.size()));
    for (const SemanticSearchResult& result : results) {
        QVariantMap record = request_variant_of(result.to_dict()).toMap();
        const QVariant project = record.value(QStringLiteral("project_id"));
        // An absent key yields an invalid QVariant and a null value a null one; both count as no
        // project, while an id that is present is kept.
        if (!project.isValid() || project.isNull())
            record.insert(QStringLiteral("project_id"), project_id);
        list << record;
    }
    return list;
}

// Optional values become empty strings here, so readers test for emptiness: an empty next_cursor
// means there is no further page, an empty result_set_token that there is no stored set.
QVariantMap diagnostic_mapping(const SemanticSearchOutcome& outcome)
{
    QVariantList languages;
    for (const QString& language : outcome.suggested_languages)
        languages << language;
    return {{QStringLiteral("code"), outcome.diagnostic ? to_string(*outcome.diagnostic) : QString()},
            {QStringLiteral("suggested_languages"), languages},
            {QStringLiteral("candidate_source_count"), outcome.candidate_source_count},
            {QStringLiteral("candidate_passage_count"), outcome.candidate_passage_count},
            {QStringLiteral("query_breadth"), outcome.query_breadth},
            {QStringLiteral("recovery_action"), outcome.recovery_action},
            {QStringLiteral("total_direct_count"), outcome.total_direct_count},
            {QStringLiteral("count_is_lower_bound"), outcome.count_is_lower_bound},
            {QStringLiteral("has_more"), outcome.has_more},
            {QStringLiteral("next_cursor"), outcome.next_cursor.value_or(QString())},
            {QStringLiteral("result_mode"), to_string(outcome.result_mode)},
            {QStringLiteral("decision_required"), outcome.decision_required},
            {QStringLiteral("result_set_token"), outcome.result_set_token.value_or(QString())},
            {QStringLiteral("cache_hit"), outcome.cache_hit}};
}

// Shares its five keys with scope_payload and _loaded_set_payload, so the window can treat an
// answer alike wherever it came from. A single project has no scope omissions, hence the empty
// list.
QVariant search_payload(const SemanticSearchOutcome& outcome, qint64 project_id, const QVariantMap& snapshot)
{
    return QVariantMap{{QStringLiteral("results"), records(outcome.results, project_id)},
                       {QStringLiteral("broader_results"), records(outcome.broader_results, project_id)},
                       {QStringLiteral("omissions"), QVariantList()},
                       {QStringLiteral("diagnostic"), diagnostic_mapping(outcome)},
                       {QStringLiteral("snapshot"), snapshot}};
}

// The counterpart of search_payload for searches over a wider scope. Records are converted as they
// are, with no project filled in, since no single project could stand for all of them.
QVariant scope_payload(const SemanticScopeSearchResponse& response, const QVariantMap& snapshot)
{
    QVariantList results;
    for (const ScopedSemanticSearchResult& result : response.results)
        results << request_variant_of(result.to_dict());
    QVariantList broader;
    for (const ScopedSemanticSearchResult& result : response.broader_results)
        broader << request_variant_of(result.to_dict());
    QVariantList omissions;
    for (const SemanticScopeOmission& omission : response.omissions)
        omissions << request_variant_of(scope_omission_to_dict(omission));
    QVariantList languages;
    for (const QString& language : response.suggested_languages)
        languages << language;
    const QVariantMap diagnostic{
        {QStringLiteral("code"), response.diagnostic ? to_string(*response.diagnostic) : QString()},
        {QStringLiteral("suggested_languages"), languages},
        {QStringLiteral("candidate_source_count"), response.candidate_source_count},
        {QStringLiteral("candidate_passage_count"), response.candidate_passage_count},
        {QStringLiteral("query_breadth"), response.query_breadth},
        {QStringLiteral("recovery_action"), response.recovery_action},
        {QStringLiteral("total_direct_count"), response.total_direct_count},
        {QStringLiteral("count_is_lower_bound"), response.count_is_lower_bound},
        {QStringLiteral("has_more"), response.has_more},
        {QStringLiteral("next_cursor"), response.next_cursor.value_or(QString())},
        {QStringLiteral("result_mode"), to_string(response.result_mode)},
        {QStringLiteral("decision_required"), response.decision_required},
        {QStringLiteral("result_set_token"), response.result_set_token.value_or(QString())},
        {QStringLiteral("cache_hit"), response.cache_hit}};
    return QVariantMap{{QStringLiteral("results"), results},
                       {QStringLiteral("broader_results"), broader},
                       {QStringLiteral("omissions"), omissions},
                       {QStringLiteral("diagnostic"), diagnostic},
                       {QStringLiteral("snapshot"), snapshot}};
}

QVariantList id_list(const QList<qint64>& ids)
{
    QVariantList list;
    for (qint64 id : ids)
        list << id;
    return list;
}

} // namespace

bool SemanticSearchDialog::_is_page_result(const QVariantMap& result)
{
    return _semantic_result_has_page(result);
}

bool SemanticSearchDialog::_is_many_result_set() const
{
    // A total of 26 still fits one page and 27 does not. The two status keys keep the answer true
    // for a set already announced as many, whatever the total says.
    return _total_direct_count > PAGE_SIZE || _result_status_key == QLatin1String("semantic_many_results_exact")
           || _result_status_key == QLatin1String("semantic_many_results_at_least");
}

bool SemanticSearchDialog::_should_offer_more_results() const
{
    // All conditions must hold: with 26 of 80 results loaded, more to come and a cursor in hand,
    // the offer stands. It falls away once everything was asked for, the cursor is empty or 80 are
    // loaded.
    return !_results.isEmpty() && !_show_all_requested && _has_more_results && !_next_result_cursor.isEmpty()
           && _loaded_atomic_results.size() < _total_direct_count;
}

void SemanticSearchDialog::_release_result_set_session()
{
    // The member is cleared before the service is called, so the window has let go of the token
    // even if the release throws. A second call finds it empty and returns.
    const QString token = _result_set_token;
    _result_set_token.clear();
    if (token.isEmpty())
        return;
    try {
        SemanticSearchService::release_result_set(token);
    } catch (const std::exception&) {
        // The session ends with its idle time anyway.
    }
}

// Puts the window back to the state before a first search. The stored set is released first, while
// its token is still known; the executed query ends up empty, which no valid query of two or more
// characters can equal.
void SemanticSearchDialog::_clear_search_snapshot()
{
    _release_result_set_session();
    _executed_query.clear();
    _executed_model_code.clear();
    _executed_model_revision.clear();
    _executed_filter_id.reset();
    _executed_scope = QStringLiteral("current_project");
    _executed_project_ids = {_project_id};
    _scope_omission_count = 0;
    _current_limit = 20;
    _result_mode = QStringLiteral("discover");
    _total_direct_count = 0;
    _count_is_lower_bound = false;
    _has_more_results = false;
    _next_result_cursor.clear();
    _decision_required = false;
    _show_all_requested = false;
    _base_results.clear();
    _loaded_atomic_results.clear();
    _display_atomic_count = 0;
    _refinement_active = false;
    _refinement_query.clear();
    _pending_refinement_query.clear();
    _status_before_refinement.reset();
    if (_refine_dialog) {
        _refine_dialog->set_busy(false);
        _refine_dialog->set_query(QString());
        _refine_dialog->set_counts(0, 0);
    }
    _search_progress_metric.clear();
    // The choice between first and all results belongs to the dropped set, so its controls go too.
    many_result_actions->hide();
    _pending_selected_keys.clear();
}

void SemanticSearchDialog::_search(bool preserve_limit, bool append_page)
{
    // A call during a run acts as the cancel command and starts nothing.
    if (_search_task->isRunning()) {
        _cancel_active_operation();
        return;
    }
    if (text::length(text::strip(query_input->text())) < 2)
        return;
    // Whether the model is busy and whether the scope can answer are the state check's questions:
    // its probe may hash the model and its index checks read index files. The search starts from
    // its answer; a later request before then replaces this one.
    _pending_search = PendingSearch{preserve_limit, append_page, _decision_continuation};
    // The flag is set before the controls are synced, so they show the check in progress.
    // _refresh_state comes last because its answer, handled in _search_checked, needs the pending
    // request in place.
    setProperty("search_checking", true);
    _sync_busy_controls();
    _refresh_state();
}

void SemanticSearchDialog::_drop_pending_search()
{
    if (!_pending_search)
        return;
    // Emptying the request is enough to stop the search: when the check answers later,
    // _search_checked finds nothing pending and returns.
    _pending_search.reset();
    setProperty("search_checking", false);
    _sync_busy_controls();
}

void SemanticSearchDialog::_search_checked(const StateCheck& check)
{
    if (!_pending_search)
        return;
    // Taking the request and emptying the member in one step means a second answer from the check
    // cannot start the same search twice.
    const auto [preserve_limit, append_page, decision_resolved] = *std::exchange(_pending_search, std::nullopt);
    setProperty("search_checking", false);
    // The check took time, so the window may have begun to close or another run may have started;
    // the request is then dropped.
    if (_close_pending_flag || _search_task->isRunning()) {
        _sync_busy_controls();
        return;
    }
    // The text is read again because it may have been edited since the request; the search uses
    // what the field holds now, and a query that has become too short ends here.
    const QString query = text::strip(query_input->text());
    if (text::length(query) < 2) {
        _sync_busy_controls();
        return;
    }
    const SemanticModelCode code = check.code;
    // A model still being downloaded or verified cannot answer, so the old cards give way to the
    // busy view and the search is not kept for later.
    if (check.status.state == SemanticInstallState::DOWNLOADING || check.status.state == SemanticInstallState::VERIFYING) {
        _component_operation_active = check.operation_active;
        _last_component_state = to_string(check.status.state);
        _last_component_ready = false;
        _last_repair_required = false;
        _clear_result_cards(QString());
        _set_view_state(SemanticViewState::COMPONENT_BUSY);
        _sync_busy_controls();
        return;
    }
    const QString scope = check.scope;
    const QList<qint64> candidates = check.candidates;
    // The check that answered has just redrawn the window's state for that scope.
    if (!check.scope_usable) {
        _sync_busy_controls();
        return;
    }
    const QString code_value = to_string(code);
    // Compares all that decides which results a search gives. The project lists must match in
    // order as well as content, as QList compares them position by position.
    bool same = query == _executed_query && code_value == _executed_model_code
                && _source_filter_id == _executed_filter_id && scope == _executed_scope
                && candidates == _executed_project_ids;
    // A plain search starts from a clean snapshot even if its query is the same as before. A
    // re-run or a further page keeps its limit, mode and cursor, provided the search is still the
    // same one.
    if (!preserve_limit && !append_page) {
        _clear_search_snapshot();
        same = false;
    } else if (!same) {
        // The query, model, filter or scope has changed, so the stored set and the cursor belong
        // to another search. The request falls back to discover mode with a limit of 20, even if
        // all results had been asked for.
        _release_result_set_session();
        _current_limit = 20;
        _result_mode = QStringLiteral("discover");
        _next_result_cursor.clear();
        _decision_required = false;
        _show_all_requested = false;
        _base_results.clear();
        _loaded_atomic_results.clear();
        _refinement_active = false;
        _refinement_query.clear();
    }
    // Keeps the limit within 20 to 5000: a value of 5 becomes 20 and 9000 becomes 5000.
    _current_limit = std::clamp(_current_limit, 20, 5000);
    _pending_selected_keys.clear();
    // Remembers the selection by key, since a re-run replaces the records. After a changed query
    // the old keys would mean nothing, so they stay empty.
    if (preserve_limit && same)
        for (const QVariant& record : _result_model->selected_results())
            _pending_selected_keys.insert(_result_key(record.toMap()));

    const QVariantMap& state = check.record;
    // The revision from the state record wins, but only if that record is about this model and
    // names one; otherwise the revision in the model's spec stands.
    QString revision = model_spec(code).revision;
    if (state.value(QStringLiteral("model_code")).toString() == code_value
        && !state.value(QStringLiteral("model_revision")).toString().isEmpty())
        revision = state.value(QStringLiteral("model_revision")).toString();
    const QString mode = _result_mode;
    // A discover search gets pages of 26, a preview 20, and any other mode, such as all_direct,
    // 50.
    const int page_size = mode == QLatin1String("discover") ? PAGE_SIZE : mode == QLatin1String("preview") ? 20 : 50;
    // A cursor is passed only when a page is to be appended and one is known. If the search
    // changed, it was cleared above, so the request starts at the first page.
    const std::optional<QString> cursor =
        append_page && !_next_result_cursor.isEmpty() ? std::optional<QString>(_next_result_cursor) : std::nullopt;
    const bool collect_all = _show_all_requested;
    const std::optional<qint64> filter = _source_filter_id;
    const int limit = _current_limit;
    // Local copies let the lambdas below capture values instead of the window, whose fields may
    // change while the search thread works.
    const qint64 project = _project_id;
    // Travels with the request and comes back inside the payload, so the answer is tied to what
    // was asked and not to what the fields hold on its arrival.
    QVariantMap snapshot{{QStringLiteral("query"), query},
                         {QStringLiteral("model_code"), code_value},
                         {QStringLiteral("model_revision"), revision},
                         {QStringLiteral("source_filter_id"), filter ? QVariant(*filter) : QVariant()},
                         {QStringLiteral("limit"), limit},
                         {QStringLiteral("result_mode"), mode},
                         {QStringLiteral("collect_all"), collect_all},
                         {QStringLiteral("append_page"), append_page},
                         {QStringLiteral("scope"), scope},
                         {QStringLiteral("project_ids"), id_list(candidates)}};
    if (decision_resolved)
        snapshot.insert(QStringLiteral("decision_resolved"), true);
    // Builds the service request late, because the full run passes its worker and cancel callback
    // while the cache lookup passes neither.
    const auto request = [=](SemanticWorker* worker, const SemanticTaskCancel& cancel) {
        semantic_search::SemanticSearchRequest value;
        value.limit = limit;
        value.source_id = filter;
        value.worker = worker;
        value.cancel = cancel;
        value.result_mode = mode;
        value.page_size = page_size;
        value.cursor = cursor;
        value.collect_all = collect_all;
        return value;
    };

    _search_idle_timer->stop();
    _search_progress_metric.clear();
    _search_cancelling = false;
    _search_wait_message_active = false;
    _search_wait_message_index = 0;
    _search_wait_message_timer->stop();
    // A plain search removes the old cards at once; a re-run leaves them in place while it works.
    if (!preserve_limit)
        _clear_result_cards(QString());
    const bool one_project = scope == QLatin1String("current_project");
    std::vector<qint64> candidate_ids(candidates.begin(), candidates.end());
    // Built on this thread so that a refused value fails here, not on the search thread.
    const std::optional<velmoran::SemanticSearchRequest> scope_request =
        one_project ? std::nullopt
                    : std::optional<velmoran::SemanticSearchRequest>(velmoran::SemanticSearchRequest::make(
                          query, code_value, project, scope, candidate_ids, std::nullopt, filter, limit, mode,
                          page_size, cursor, collect_all));
    // Two callables are handed over: the full search, and a lookup that answers from the cache or
    // returns nullopt when it has nothing. Both wrap their answer in the same payload with the
    // same snapshot.
    _start_search_task(
        code,
        [=](SemanticWorker& worker, const SemanticTaskCancel& cancel) -> QVariant {
            if (scope_request)
                return scope_payload(SemanticScopeSearchService::search(*scope_request, cancel, &worker), snapshot);
            const SemanticSearchOutcome outcome =
                SemanticSearchService::search_with_diagnostics(project, query, request(&worker, cancel));
            return search_payload(outcome, project, snapshot);
        },
        [=](const SemanticTaskCancel& cancel) -> std::optional<QVariant> {
            // The callback may be empty, and calling an empty std::function would throw, so it is
            // tested first.
            if (cancel && cancel())
                return std::nullopt;
            try {
                if (scope_request) {
                    const auto response = SemanticScopeSearchService::preflight_cached_search(*scope_request);
                    if (!response)
                        return std::nullopt;
                    return scope_payload(*response, snapshot);
                }
                // No worker is given, so a cached answer does not depend on one.
                const std::optional<SemanticSearchOutcome> outcome =
                    SemanticSearchService::preflight_cached_search(project, query, request(nullptr, {}));
                if (!outcome)
                    return std::nullopt;
                return search_payload(*outcome, project, snapshot);
            } catch (const std::exception&) {
                // A failed lookup counts as a miss and is not reported from here.
                return std::nullopt;
            }
        });
    result_guidance->hide();
    _set_results_busy(true);
}

void SemanticSearchDialog::_start_stored_result_page(std::optional<int> page_size, const std::optional<QString>& cursor,
                                                     bool append_page, bool show_all)
{
    if (_search_task->isRunning())
        return;
    // Whichever decision choice led here, its answer must be listed, not asked about again.
    _decision_continuation = true;
    // Without a token there is no stored set to page through, so the query is run again. _search
    // copies the continuation flag into its pending request, which is why the flag can be reset
    // right after the call. A first page with the default limit of 20 asks for 26, showing all
    // asks for 5000.
    if (_result_set_token.isEmpty()) {
        _show_all_requested = show_all;
        _result_mode = show_all ? QStringLiteral("all_direct") : QStringLiteral("preview");
        _current_limit = show_all ? 5000 : std::max(PAGE_SIZE, _current_limit);
        _search(true, append_page);
        _decision_continuation = false;
        return;
    }
    // With a stored set the query is not run again: the decision counts as made, and its choice
    // fixes the mode and limit before the page is fetched.
    _decision_required = false;
    _show_all_requested = show_all;
    _result_mode = show_all ? QStringLiteral("all_direct") : QStringLiteral("preview");
    _current_limit = show_all ? 5000 : PAGE_SIZE;
    many_result_actions->hide();
    _search_progress_metric.clear();
    _search_cancelling = false;
    _search_wait_message_active = false;
    _search_wait_message_index = 0;
    _search_wait_message_timer->stop();
    _search_idle_timer->stop();
    _set_results_busy(true);

    const QString token = _result_set_token;
    const qint64 project = _project_id;
    // Filled from the executed values, since the stored set belongs to that search even if the
    // input has been edited. The answer is marked as resolved, so the decision is not raised a
    // second time.
    const QVariantMap snapshot{{QStringLiteral("query"), _executed_query},
                               {QStringLiteral("model_code"), _executed_model_code},
                               {QStringLiteral("model_revision"), _executed_model_revision},
                               {QStringLiteral("source_filter_id"),
                                _executed_filter_id ? QVariant(*_executed_filter_id) : QVariant()},
                               {QStringLiteral("limit"), show_all ? 5000 : PAGE_SIZE},
                               {QStringLiteral("result_mode"), show_all ? QStringLiteral("all_direct") : QStringLiteral("preview")},
                               {QStringLiteral("collect_all"), show_all},
                               {QStringLiteral("append_page"), append_page},
                               {QStringLiteral("scope"), _executed_scope},
                               {QStringLiteral("project_ids"), id_list(_executed_project_ids)},
                               {QStringLiteral("decision_resolved"), true}};
    // The snapshot already holds the mark, so the flag is lowered before it could reach an
    // unrelated search.
    _decision_continuation = false;
    _start_search_task(selected_code(), [=](SemanticWorker& worker, const SemanticTaskCancel& cancel) -> QVariant {
        // A cancel that came before the run began is answered with a marker map, without asking
        // the service.
        if (cancel && cancel())
            return QVariantMap{{QStringLiteral("cancelled"), true}};
        const SemanticSearchOutcome outcome =
            SemanticSearchService::show_result_set(token, page_size, cursor, &worker, cancel);
        // The service asks for a restart when it cannot serve the set; the marker reports that in
        // place of results.
        if (outcome.recovery_action == QLatin1String("restart_search"))
            return QVariantMap{{QStringLiteral("session_expired"), true}};
        // The mode is the one the user chose, not the one in the outcome. If the outcome names no
        // token, the one used for the call is kept, so the next page can still be requested.
        const QVariantMap diagnostic{
            {QStringLiteral("code"), outcome.diagnostic ? to_string(*outcome.diagnostic) : QString()},
            {QStringLiteral("total_direct_count"), outcome.total_direct_count},
            {QStringLiteral("count_is_lower_bound"), outcome.count_is_lower_bound},
            {QStringLiteral("has_more"), outcome.has_more},
            {QStringLiteral("next_cursor"), outcome.next_cursor.value_or(QString())},
            {QStringLiteral("result_mode"), show_all ? QStringLiteral("all_direct") : QStringLiteral("preview")},
            {QStringLiteral("result_set_token"), outcome.result_set_token.value_or(token)}};
        return QVariantMap{{QStringLiteral("results"), records(outcome.results, project)},
                           {QStringLiteral("broader_results"), QVariantList()},
                           {QStringLiteral("omissions"), QVariantList()},
                           {QStringLiteral("diagnostic"), diagnostic},
                           {QStringLiteral("snapshot"), snapshot}};
    });
}

void SemanticSearchDialog::_show_first_results()
{
    // A fixed page length and no cursor mean the first page, which replaces the list.
    _start_stored_result_page(PAGE_SIZE, std::nullopt, false, false);
}

void SemanticSearchDialog::_show_all_results()
{
    // No page length is given, as the whole set is wanted in one answer.
    _start_stored_result_page(std::nullopt, std::nullopt, false, true);
}

void SemanticSearchDialog::_load_more()
{
    if (!_should_offer_more_results())
        return;
    // Continues from the stored cursor and appends, so the results already loaded stay.
    _start_stored_result_page(PAGE_SIZE, _next_result_cursor, true, false);
}

void SemanticSearchDialog::_customize_search()
{
    if (_search_task->isRunning())
        return;
    // Drops the results together with their stored set, then selects the whole query so that
    // typing replaces it.
    _clear_result_cards(QString());
    _clear_search_snapshot();
    query_input->setFocus();
    query_input->selectAll();
    _sync_tab_order();
}

void SemanticSearchDialog::_retry_show_all_without_session()
{
    // _search would take a running task as a wish to cancel it, so this waits in steps of 25 ms
    // until the task has stopped.
    if (_search_task->isRunning()) {
        QTimer::singleShot(25, this, &SemanticSearchDialog::_retry_show_all_without_session);
        return;
    }
    // A cancel pressed during that wait is honoured here, in place of starting the new run.
    if (_search_cancelling) {
        _search_cancelled();
        return;
    }
    // Keeping the limit also keeps the show-all mode and limit, provided the query and its
    // settings have not changed.
    _search(true);
    // When no run could start (a short query, a model being downloaded or verified, no usable
    // index) nothing would ever clear the pending answer, and the window could never close.
    if (!_search_task->isRunning() && _search_completion_pending) {
        _search_completion_pending = false;
        _set_results_busy(false);
    }
}

void SemanticSearchDialog::_query_text_changed(const QString& value)
{
    // Both sides are compared without outer spaces, so adding a space after the query keeps the
    // results, while a real edit drops them. During a run nothing is cleared, as its answer is
    // still to come.
    if (!_executed_query.isEmpty() && text::strip(value) != _executed_query && !_search_task->isRunning()) {
        _clear_result_cards(QString());
        _clear_search_snapshot();
    }
    _sync_busy_controls();
}

} // namespace velmoran
