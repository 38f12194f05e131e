// The search window's upper panel: which model it searches with, whether that model is installed,
// whether the scope has an index for it, and the model operations and index builds that run.

#include "ui/components/semantic_search_dialog.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_state.h"
#include "core/project_manager.h"
#include "database/db_manager.h"
#include "ui/background_job.h"
#include "ui/components/semantic_beta.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <cmath>

namespace velmoran {

namespace {

// Replaces each {name} in list order: "{ready}/{total}" with ready 2 and total 5 becomes "2/5". A
// placeholder with no entry in the list stays in the text as it is. The pairs are applied one
// after another to the same string, so a value that itself contains a later pair's {name} is
// filled in as well.
QString fill_text(QString text, const QList<QPair<QString, QString>>& values)
{
    for (const auto& [name, value] : values)
        text.replace('{' + name + '}', value);
    return text;
}

// Integer division rounds down: 17179869184 bytes gives "16", one and a half GiB gives "1", and a
// negative size counts as 0.
QString whole_gib_text(qint64 bytes)
{
    return QString::number(std::max<qint64>(bytes, 0) / (qint64(1) << 30));
}

// A state not named here, "disabled" among them, falls through to the warning look.
QString index_badge_kind(const QString& state)
{
    if (state == QLatin1String("ready"))
        return QStringLiteral("ready");
    if (state == QLatin1String("indexing"))
        return QStringLiteral("working");
    if (state == QLatin1String("failed"))
        return QStringLiteral("error");
    return QStringLiteral("warning");
}

} // namespace

// Qt does not restyle a widget when a dynamic property changes, so a style rule that selects on
// statusKind takes effect only after the unpolish and polish pair. The early return spares that
// work when the kind is the same, which is the usual case on repeated refreshes.
void SemanticSearchDialog::_set_badge_kind(QLabel* label, const QString& kind)
{
    if (label->property("statusKind").toString() == kind)
        return;
    label->setProperty("statusKind", kind);
    label->style()->unpolish(label);
    label->style()->polish(label);
}

// Connects before handing the manager out, so a caller that starts an operation on it is already
// following that operation's signals.
SemanticModelManagerDialog* SemanticSearchDialog::_shared_model_manager()
{
    SemanticModelManagerDialog* shared = get_semantic_model_manager_dialog();
    _connect_model_manager(shared);
    return shared;
}

void SemanticSearchDialog::_follow_model_manager()
{
    // Only a made manager runs operations, so a window that merely follows them does not make
    // one: that would build a second window and probe every model while this one opens.
    connect(semantic_model_manager_notifier(), &SemanticModelManagerNotifier::created, this,
            &SemanticSearchDialog::_connect_model_manager);
    // The created signal covers managers made later; this covers one that already exists. The
    // pointer may be null, which the callee ignores.
    _connect_model_manager(existing_semantic_model_manager_dialog());
}

// Reached from several places, and from some of them repeatedly. The comparison with
// _followed_model_manager keeps it to one set of connections per manager; without it each signal
// would run its slot once for every call made here.
void SemanticSearchDialog::_connect_model_manager(SemanticModelManagerDialog* shared)
{
    if (!shared || shared == _followed_model_manager)
        return;
    _followed_model_manager = shared;
    connect(shared, &SemanticModelManagerDialog::state_changed, this, &SemanticSearchDialog::_refresh_state);
    connect(shared, &SemanticModelManagerDialog::operation_progress, this,
            &SemanticSearchDialog::_model_operation_progress);
    connect(shared, &SemanticModelManagerDialog::operation_finished, this,
            &SemanticSearchDialog::_model_operation_finished);
}

bool SemanticSearchDialog::_selected_install_cancellable() const
{
    SemanticModelManagerDialog* shared = get_semantic_model_manager_dialog();
    return shared && shared->install_cancellable(selected_code());
}

// Reads the selection on the GUI thread, does the probing and database work in a background job,
// and comes back in a GuiStep that draws the answer through _apply_state. One check runs at a
// time. Calls that arrive meanwhile set _state_check_again, so ten of them lead to one further
// check, not ten.
void SemanticSearchDialog::_refresh_state()
{
    if (_state_check_running) {
        _state_check_again = true;
        return;
    }
    _state_check_running = true;
    setProperty("checking", true);
    // Only until a first check has succeeded. Later refreshes leave the last drawn state in place
    // while they run, so the badges do not flicker.
    if (!_state_checked_once) {
        const QString checking = i18n->t(QStringLiteral("checking"));
        component_state_badge->setText(
            fill_text(i18n->t(QStringLiteral("semantic_component_badge")), {{QStringLiteral("state"), checking}}));
        index_state_badge->setText(
            fill_text(i18n->t(QStringLiteral("semantic_index_badge")), {{QStringLiteral("state"), checking}}));
        _set_badge_kind(component_state_badge, QStringLiteral("warning"));
        _set_badge_kind(index_state_badge, QStringLiteral("warning"));
        // Install, repair or enable is the check's answer.
        install_button->hide();
        enable_button->hide();
    }
    // Everything the job needs is copied here, because widgets and members may be read only on the
    // GUI thread while the job runs on another.
    const SemanticModelCode code = selected_code();
    const RuntimePaths paths = manager->paths();
    const QString scope = selected_scope();
    const QList<qint64> chosen = _scope_project_ids;
    const qint64 project_id = _project_id;
    run_background_job(this, QStringLiteral("semantic check"),
                       [this, code, paths, chosen, scope, project_id](const std::atomic<bool>&) {
        StateCheck check;
        check.code = code;
        check.scope = scope;
        const QString code_text = to_string(code);
        // The failure travels to the GUI step as a pointer rather than leaving the job. The step
        // must run in either case, since it is what clears _state_check_running; were that flag
        // left set, every later refresh would stop at the guard above.
        std::exception_ptr failure;
        try {
            check.candidates = _candidates_for(scope, chosen, project_id);
            check.status = SemanticInstallManager(paths).probe(code);
            check.operation_active = semantic_component_operation_active(paths, code);
            check.stored_index = semantic_search::has_model_index(project_id, code_text);
            check.index_bytes = _semantic_index_bytes(paths, code);
            // Needs the candidates listed at the start of this block, so the order of the two
            // matters.
            const ScopeUsability usability = _scope_usability(check.candidates, scope, project_id, code_text);
            check.scope_usable = usability.usable;
            check.scope_ready_count = usability.ready_count;
            check.record = SemanticStateService::get_project_state(project_id);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached after a failure too, since the catch above lets nothing through.
        DatabaseManager::close_current_thread();
        return GuiStep([this, check, failure] {
            _state_check_running = false;
            // The flag is cleared as it is read, and _state_check_running before it, so the nested
            // call starts a new check instead of queueing another. The answer in hand, even a
            // failure, is dropped because something asked for a newer one.
            if (std::exchange(_state_check_again, false)) {
                _refresh_state();
                return;
            }
            setProperty("checking", false);
            // _search_checked is not reached on this path, so a search waiting for the check is
            // dropped here. _state_checked_once keeps its value: if the first check fails, the
            // next one shows "checking" again.
            if (failure) {
                _drop_pending_search();
                error_handler::global_exception_handler(failure);
                return;
            }
            _state_checked_once = true;
            // The selection changed while the check ran: check what is selected now.
            if (check.code != selected_code()) {
                _refresh_state();
                return;
            }
            // The scope can change while the model stays the same. The candidate list is then one
            // for the old scope and must not replace the current one.
            if (check.scope == selected_scope())
                _take_scope_candidates(check.scope, check.candidates);
            // Drawn first, so that _search_checked runs with _index_ready and the _last_ fields
            // already holding this check's answer.
            _apply_state(check);
            _search_checked(check);
        });
    });
}

// Draws one finished check and keeps what later steps need: the _last_ fields, _index_ready and
// _scope_ready_count. Polls compare with these, and progress reports redraw the panel from them
// without probing again. Runs on the GUI thread and must not touch the disk or the database
// itself.
void SemanticSearchDialog::_apply_state(const StateCheck& check)
{
    const SemanticModelCode code = check.code;
    const SemanticModelSpec& spec = model_spec(code);
    const QString code_text = to_string(code);
    // A copy, so that the manager's running stage can be laid over the probed state while the
    // check stays as it was.
    SemanticModelStatus status = check.status;
    _component_operation_active = check.operation_active;
    // The installer records its state only after its locks and disk check, so while the shared
    // manager runs an install of this model its own stage is the truth. A manager not made yet
    // runs nothing, and making one here would build a whole window on this thread.
    SemanticModelManagerDialog* shared = existing_semantic_model_manager_dialog();
    if (shared) {
        if (const auto running = shared->operation_state(code)) {
            status.state = *running;
            _component_operation_active = true;
        }
    }
    const QVariantMap& record = check.record;
    auto t = [this](const QString& key) { return i18n->t(key); };

    model_description->setText(fill_text(t(QStringLiteral("semantic_model_description")),
                                         {{QStringLiteral("size"), _human_bytes(spec.download_size())},
                                          {QStringLiteral("ram"), whole_gib_text(spec.recommended_system_ram)},
                                          {QStringLiteral("context"), QString::number(spec.max_tokens)}}));

    const bool ready = status.state == SemanticInstallState::READY;
    const bool repair_required = status.state == SemanticInstallState::REPAIR_REQUIRED;
    // A missing key reads as 0, so a project with no record counts as not enabled.
    const bool enabled = record.value(QStringLiteral("enabled")).toLongLong() != 0;
    const QString record_model = text::strip(record.value(QStringLiteral("model_code")).toString());
    // For an enabled project recorded with model A: selecting A makes it active, while selecting B
    // makes it a mismatch. An enabled record without a model name is neither.
    const bool active = enabled && record_model == code_text;
    const bool model_mismatch = enabled && !record_model.isEmpty() && record_model != code_text;
    const bool stored_index = check.stored_index;
    // The record's state describes the model the project is enabled with. For another selected
    // model it says nothing, so the stored index decides: "ready" if there is one, "disabled" if
    // not.
    QString shown_state;
    if (active) {
        shown_state = record.value(QStringLiteral("state")).toString();
        if (shown_state.isEmpty())
            shown_state = QStringLiteral("disabled");
    } else {
        shown_state = stored_index ? QStringLiteral("ready") : QStringLiteral("disabled");
    }
    QStringList errors;
    // The installer's error belongs to the selected model and is shown in either case; the project
    // record's error counts only when that record is about this model. The loop below drops blank
    // texts and repeats, so an error recorded in both places appears once.
    QStringList error_sources{status.last_error};
    if (active)
        error_sources << record.value(QStringLiteral("last_error_details")).toString();
    for (const QString& raw : error_sources) {
        const QString error = text::strip(raw);
        if (!error.isEmpty() && !errors.contains(error))
            errors << error;
    }
    // _last_component_state takes the state after the manager's running stage was laid over it.
    // _apply_component_poll lays the same stage over its probe before comparing; keeping the bare
    // probe here would make polls during an install see a difference and ask for needless checks.
    _last_component_ready = ready;
    _last_component_state = to_string(status.state);
    _last_repair_required = repair_required;
    _last_model_mismatch = model_mismatch;

    const QString component_text = t(_component_state_key(status.state));
    const QString project_text = t(QStringLiteral("semantic_state_") + shown_state);
    const QString status_tooltip = fill_text(t(QStringLiteral("semantic_status_line")),
                                             {{QStringLiteral("component"), component_text},
                                              {QStringLiteral("project"), project_text}});
    QString active_text;
    // A recorded code that this build knows is shown by its display name. An unknown one is shown
    // as recorded, under the neutral model label. With neither, the status line below names the
    // selected model instead.
    if (enabled && !record_model.isEmpty()) {
        if (const auto known = semantic_model_code_from_string(record_model))
            active_text = t(QStringLiteral("semantic_active_model")) + QStringLiteral(": ") + model_spec(*known).display_name;
        else
            active_text = t(QStringLiteral("semantic_model_label")) + QStringLiteral(": ") + record_model;
    }
    status_label->setText(active_text.isEmpty()
                              ? t(QStringLiteral("semantic_model_label")) + QStringLiteral(": ") + spec.display_name
                              : active_text);
    status_label->setToolTip(status_tooltip);
    actual_model_label->setText(active_text);
    actual_model_label->hide();
    component_state_badge->setText(
        fill_text(t(QStringLiteral("semantic_component_badge")), {{QStringLiteral("state"), component_text}}));
    component_state_badge->setToolTip(component_text);
    index_state_badge->setText(
        fill_text(t(QStringLiteral("semantic_index_badge")), {{QStringLiteral("state"), project_text}}));
    index_state_badge->setToolTip(status_tooltip);

    const qint64 index_bytes = check.index_bytes;
    // Until an installed revision is known, the one from the model's specification is shown.
    QString details = fill_text(t(QStringLiteral("semantic_status_details")),
                                {{QStringLiteral("revision"), status.revision.isEmpty() ? spec.revision : status.revision},
                                 {QStringLiteral("model_disk"), _human_bytes(status.installed_bytes)},
                                 {QStringLiteral("index_disk"), _human_bytes(index_bytes)},
                                 {QStringLiteral("total_disk"), _human_bytes(status.installed_bytes + index_bytes)}});
    if (!errors.isEmpty())
        details += '\n' + fill_text(t(QStringLiteral("semantic_last_error")),
                                    {{QStringLiteral("error"), errors.join(QStringLiteral("; "))}});
    status_details_label->setText(details);

    // A ready model without errors has nothing to explain, so its details stay hidden even when
    // the user had expanded them.
    _show_model_details = !ready || !errors.isEmpty();
    const bool details_visible = _show_model_details && _model_details_expanded;
    model_description->setVisible(details_visible);
    status_details_label->setVisible(details_visible);
    details_button->hide();

    // Install or repair shows while the model is not ready, enable once it is ready but not active
    // for this project, and rebuild once it is both; these three exclude one another. Disabling
    // depends on active alone, so a project can still be switched off when its model is damaged or
    // gone.
    install_button->setText(t(repair_required ? QStringLiteral("semantic_repair_model") : QStringLiteral("semantic_install_model")));
    install_button->setVisible(!ready);
    enable_button->setText(t(stored_index ? QStringLiteral("semantic_activate_model") : QStringLiteral("semantic_enable_project")));
    enable_button->setVisible(ready && !active);
    rebuild_button->setVisible(ready && active);
    manage_rebuild_action->setVisible(ready && active);
    manage_disable_action->setVisible(active);
    disable_button->hide();
    manage_details_action->setVisible(_show_model_details);
    manage_button->show();

    // An error colours this badge only while the model is not ready. With a ready model, a project
    // error shows in the details and the index badge's state.
    _set_badge_kind(component_state_badge,
                    ready ? QStringLiteral("ready")
                          : (repair_required || !errors.isEmpty() ? QStringLiteral("error") : QStringLiteral("warning")));
    _set_badge_kind(index_state_badge, index_badge_kind(shown_state));

    // These two describe the whole selected scope, whereas the index badge above describes the one
    // project and model. They are stored before the calls below so that the controls and the idle
    // view are set with this check's answer in place.
    _index_ready = check.scope_usable;
    _scope_ready_count = check.scope_ready_count;
    _sync_busy_controls();
    _set_idle_view_state(ready, repair_required, model_mismatch);
    _schedule_config_geometry();
}

// Asks cheaply whether the model's state differs from what is drawn, for instance after a change
// made elsewhere. It draws nothing itself: the answer goes to _apply_component_poll, which starts
// a full check if needed. At most one poll is on its way, and none starts for a hidden or
// minimised window.
void SemanticSearchDialog::_poll_component_state()
{
    if (!isVisible() || isMinimized() || _poll_in_flight)
        return;
    _poll_in_flight = true;
    const SemanticModelCode code = selected_code();
    const RuntimePaths paths = manager->paths();
    // The answer counts only while this token exists. It goes when _drop_poll_in_flight replaces
    // it or when the dialog is destroyed with its members.
    const std::weak_ptr<int> alive = _poll_token;
    // The probe may wait on the installer's verification lock while another thread hashes a
    // model, so it runs off the GUI thread and only its answer comes back.
    QThreadPool::globalInstance()->start([this, code, paths, alive] {
        const ScopedThreadNiceness background(background_niceness());
        // These defaults stand in for whatever a throwing probe did not deliver. An answer is
        // still posted then, which is what lets _poll_in_flight be cleared.
        QString probed = to_string(SemanticModelStatus{}.state);
        bool operation_active = false;
        try {
            probed = to_string(SemanticInstallManager(paths).probe(code).state);
            operation_active = semantic_component_operation_active(paths, code);
        } catch (const std::exception&) {
            // The next refresh on the GUI thread reports the failure.
        }
        // Posted to the application object because the dialog may be destroyed while the probe
        // runs, so the worker must not use it as a receiver. The lambda touches the dialog only
        // after the token check; both run on the GUI thread, where the dialog cannot vanish
        // between them.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, code, probed, operation_active, alive] {
                if (alive.lock())
                    _apply_component_poll(code, probed, operation_active);
            },
            Qt::QueuedConnection);
    });
}

// A poll on its way when the window is hidden or minimised answers for a window nobody sees: its
// answer is dropped, so that showing or restoring the window polls at once rather than wait for
// an answer probed before it.
void SemanticSearchDialog::_drop_poll_in_flight()
{
    // Replacing the token expires the weak pointer held by the running poll. That poll will then
    // never reach _apply_component_poll, so the in-flight flag has to be cleared here.
    _poll_token = std::make_shared<int>(0);
    _poll_in_flight = false;
}

void SemanticSearchDialog::_apply_component_poll(SemanticModelCode code, const QString& probed_state,
                                                 bool operation_active)
{
    // Cleared ahead of the early returns. If one of them left it set, no further poll would start
    // until the window was hidden or minimised.
    _poll_in_flight = false;
    // A check on its way draws what it finds and the next poll compares with that. Asking for
    // another would throw its answer away, and where a check takes longer than the polls' interval
    // (a busy machine) no answer would ever be drawn.
    if (!isVisible() || isMinimized() || code != selected_code() || _state_check_running)
        return;
    QString state = probed_state;
    // The same overlay as in _apply_state, so that like is compared with like: during an install
    // the manager's stage stands on both sides.
    if (SemanticModelManagerDialog* shared = existing_semantic_model_manager_dialog()) {
        if (const auto running = shared->operation_state(code)) {
            state = to_string(*running);
            operation_active = true;
        }
    }
    if (state != _last_component_state || operation_active != _component_operation_active)
        _refresh_state();
}

// A combo box may cut a long name short; the tooltip and the accessible description carry it in
// full.
void SemanticSearchDialog::_update_model_combo_tooltip()
{
    const QString text = text::strip(model_combo->currentText());
    model_combo->setToolTip(text);
    model_combo->setAccessibleDescription(text);
}

// Draws the running operation's latest snapshot at once, as if its progress had just been
// reported. Without this, a newly selected model that is being installed would look idle until its
// next progress signal.
void SemanticSearchDialog::_sync_selected_model_operation()
{
    // A manager not made yet runs nothing.
    SemanticModelManagerDialog* shared = existing_semantic_model_manager_dialog();
    _connect_model_manager(shared);
    if (!shared)
        return;
    const SemanticModelCode code = selected_code();
    if (const auto snapshot = shared->operation_snapshot(code))
        _model_operation_progress(code, snapshot->stage, snapshot->current, snapshot->total, snapshot->detail);
}

// Asks for consent, then hands the work to the shared manager; progress and the result come back
// through its signals. The model code is read once at the start, so what gets installed is the
// model named in the question.
void SemanticSearchDialog::_install_selected()
{
    const SemanticModelCode code = selected_code();
    const SemanticModelSpec& spec = model_spec(code);
    // As the last check drew it: probing again here could hash the model on this thread.
    const bool repair = _last_repair_required;
    const QString title = i18n->t(repair ? QStringLiteral("semantic_repair_model") : QStringLiteral("semantic_install_model"));
    const QString text = fill_text(
        i18n->t(repair ? QStringLiteral("semantic_repair_confirm") : QStringLiteral("semantic_install_confirm")),
        {{QStringLiteral("model"), spec.display_name},
         {QStringLiteral("size"), _human_bytes(spec.download_size())},
         {QStringLiteral("ram"), whole_gib_text(spec.recommended_system_ram)}});
    // The pointer owns the box although the dialog is its parent. Deleting a child takes it off
    // its parent's list, so it is not deleted twice, and boxes do not pile up while the dialog
    // lives.
    std::unique_ptr<QMessageBox> box(_semantic_message_box(this, QMessageBox::Question, title, text,
                                                           QMessageBox::Ok | QMessageBox::Cancel,
                                                           i18n->t(QStringLiteral("semantic_install_license"))));
    box->setObjectName(QStringLiteral("semanticInstallQuestion"));
    if (box->exec() != QMessageBox::Ok)
        return;
    SemanticModelManagerDialog* shared = _shared_model_manager();
    // This window reports a failure itself, in one message.
    if (!shared || !shared->start_install(code, repair, false)) {
        // The start was refused, so the panel goes back to what a new check finds.
        _refresh_state();
        return;
    }
    // Sets by hand what the first progress report would set, so the panel is busy from the click
    // on, with no gap in which install could be pressed again. A poll arriving now also compares
    // with this state.
    _component_operation_active = true;
    _last_component_state = QStringLiteral("downloading");
    _last_component_ready = false;
    _last_repair_required = false;
    _set_view_state(SemanticViewState::COMPONENT_BUSY);
    _sync_busy_controls();
}

// Submits first so that the coordinator has a job to describe, then draws its snapshot directly
// instead of waiting for the first report.
void SemanticSearchDialog::_build_index()
{
    index_coordinator->submit(_project_id, selected_code());
    if (const auto snapshot = index_coordinator->snapshot(_project_id, selected_code()))
        _index_progress_changed(*snapshot);
}

// Enabling has no step of its own here: both uses of the button submit a build for the selected
// model.
void SemanticSearchDialog::_enable_or_build()
{
    _build_index();
}

// Brings the manager up to date before showing it, so that it does not appear with old content.
// Raising and activating matter when it is already open behind another window.
void SemanticSearchDialog::_open_model_manager()
{
    SemanticModelManagerDialog* shared = _shared_model_manager();
    if (!shared)
        return;
    shared->refresh();
    shared->_sync_busy_controls();
    shared->show();
    shared->raise();
    shared->activateWindow();
}

// Handles the manager's signal and also the snapshot replayed by _sync_selected_model_operation.
// Reports for a model other than the selected one are ignored. For the remembered component state,
// each stage but "verifying" counts as downloading.
void SemanticSearchDialog::_model_operation_progress(SemanticModelCode code, const QString& stage, qint64 current,
                                                     qint64 total, const QString& detail)
{
    if (code != selected_code())
        return;
    _component_operation_active = true;
    _last_component_state = stage == QLatin1String("verifying") ? QStringLiteral("verifying") : QStringLiteral("downloading");
    _last_component_ready = false;
    _last_repair_required = false;
    _handle_progress(stage, current, total, detail);
    progress->show();
    // An unknown total of 0 gives no percentage and avoids a division by zero. With 512 of 2048
    // the label reads 25%, and a report of 2100 of 2048 is held at 100%. Sizes are added only
    // while downloading.
    if (total > 0) {
        const qint64 done = std::clamp<qint64>(current, 0, total);
        QString label = QString::number(std::llround(100.0 * double(done) / double(total))) + '%';
        if (stage == QLatin1String("downloading"))
            label += QStringLiteral("  ") + _human_bytes(done) + QStringLiteral(" / ") + _human_bytes(total);
        progress_percent_label->setText(label);
        progress_percent_label->show();
    }
    _set_view_state(SemanticViewState::COMPONENT_BUSY);
    _sync_busy_controls();
}

void SemanticSearchDialog::_model_operation_finished(SemanticModelCode code, const SemanticOperationResult& result)
{
    if (code != selected_code())
        return;
    _install_finished(result);
}

// Clears the progress display, reports a failure if nobody has yet, and ends with a fresh check.
// That check replaces the state assumed from progress reports with what is really installed, after
// success, failure and cancelling alike.
void SemanticSearchDialog::_install_finished(const SemanticOperationResult& result)
{
    progress->hide();
    progress_percent_label->hide();
    task_status_label->hide();
    // The installer's message names the file and the cause: it is the message itself, unless the
    // hub could not be reached, which leads in plain words. A failure of an operation started in
    // the model manager was shown there, over the window the user acted in.
    const SemanticFailureMessage failure = _semantic_failure_message(result);
    // No message opens while the window is waiting to close.
    if (!failure.text.isEmpty() && !result.reported && !_close_pending_flag)
        _show_semantic_warning(this, i18n->t(QStringLiteral("semantic_error_title")), failure.text, failure.details);
    _refresh_state();
}

// Keeps only the newest report and draws it when the event loop next turns: of three reports
// arriving before that, the third is drawn. Reports for other projects or models are dropped
// first, so they cannot push out one that matters.
void SemanticSearchDialog::_index_progress_reported(const SemanticIndexProgressSnapshot& snapshot)
{
    if (!_scope_candidate_ids().contains(snapshot.project_id) || snapshot.model_code != selected_code())
        return;
    // A build reports far more often than the line can be read; what is shown is the scope's
    // latest report, once per turn of the event loop.
    _reported_progress = snapshot;
    if (!_progress_redraw_queued) {
        _progress_redraw_queued = true;
        QTimer::singleShot(0, this, [this] {
            _progress_redraw_queued = false;
            // May be empty by now, because _index_progress_changed discards the waiting report
            // when it is called directly.
            if (const auto latest = std::exchange(_reported_progress, std::nullopt))
                _index_progress_changed(*latest);
        });
    }
}

// Redraws everything that depends on the build: progress line, bar, search permission and idle
// view. Besides queued reports, it is called after a submit, on a queue change, when a job ends
// and when a new ready count arrives, so it has to give the same picture when repeated with the
// same snapshot.
void SemanticSearchDialog::_index_progress_changed(const SemanticIndexProgressSnapshot& given)
{
    // Shown now: a report still waiting for its turn is older than this one.
    _reported_progress.reset();
    if (!_scope_candidate_ids().contains(given.project_id) || given.model_code != selected_code())
        return;
    // With several projects in scope, the job that reported need not be the one to show. The
    // scope's own choice comes first, and the given report is used when there is none.
    const SemanticIndexProgressSnapshot snapshot = _scope_index_snapshot().value_or(given);
    const bool running = is_live(snapshot.state);
    _set_progress_metrics(snapshot.current, snapshot.total);
    if (running) {
        QString stage_text;
        // Cancelling and waiting are told from the job state, ahead of the stage, which may still
        // name the step that was under way.
        if (snapshot.state == SemanticIndexJobState::CANCELLING)
            stage_text = i18n->t(QStringLiteral("semantic_operation_cancelling"));
        else if (snapshot.state == SemanticIndexJobState::QUEUED)
            stage_text = i18n->t(QStringLiteral("semantic_background_queued"));
        else if (!snapshot.stage.isEmpty()) {
            // A stage a newer builder reports before it has a text shows its detail alone, not a key.
            const QString key = QStringLiteral("semantic_progress_") + snapshot.stage;
            if (const QString text = i18n->t(key); text != key)
                stage_text = text;
        }
        QStringList parts;
        for (const QString& part : {stage_text, text::strip(snapshot.detail)}) {
            if (!part.isEmpty())
                parts << part;
        }
        QString status = parts.join(' ');
        // With several chosen projects the line also says how many are ready and which one is
        // being built.
        if (selected_scope() == QLatin1String("selected_projects")) {
            const QList<qint64> candidates = _scope_candidate_ids();
            // As the last check off the GUI thread counted them; a new count redraws the line.
            const int ready_count = _scope_ready_count;
            // The project may no longer be found; its name is then left empty.
            const auto project = ProjectManager::get_project(snapshot.project_id);
            const QString name = project ? text::strip(project->name) : QString();
            const QString key = QStringLiteral("semantic_scope_preparation_progress");
            const QString pattern = i18n->t(key);
            if (pattern != key) {
                status = text::strip(fill_text(pattern, {{QStringLiteral("ready"), QString::number(ready_count)},
                                                         {QStringLiteral("total"), QString::number(candidates.size())},
                                                         {QStringLiteral("project"), name},
                                                         {QStringLiteral("stage"), status}}));
            } else {
                // Used when the pattern has no translation, where the lookup gives back the key
                // itself. Two of five ready, project "Notes" and status "queued" give "2/5 · Notes
                // · queued"; empty pieces are left out so that no separator stands alone.
                QStringList pieces;
                for (const QString& piece : {QStringLiteral("%1/%2").arg(ready_count).arg(candidates.size()), name, status}) {
                    if (!piece.isEmpty())
                        pieces << piece;
                }
                status = pieces.join(QStringLiteral(" · "));
            }
        }
        // An estimate is a range, shown only when both of its ends are known.
        if (snapshot.eta_min_seconds && snapshot.eta_max_seconds) {
            status += QStringLiteral(" · ")
                      + fill_text(i18n->t(QStringLiteral("semantic_background_eta")),
                                  {{QStringLiteral("minimum"), _short_duration(*snapshot.eta_min_seconds)},
                                   {QStringLiteral("maximum"), _short_duration(*snapshot.eta_max_seconds)}});
        }
        task_status_label->setText(status);
        task_status_label->show();
        progress->show();
    } else {
        progress->hide();
        progress_percent_label->hide();
        // A cancelled or failed build leaves a line saying so; after other endings the line
        // disappears, since the badges tell the result.
        if (snapshot.state == SemanticIndexJobState::CANCELLED) {
            task_status_label->setText(i18n->t(QStringLiteral("semantic_operation_cancelled")));
            task_status_label->show();
        } else if (snapshot.state == SemanticIndexJobState::FAILED) {
            task_status_label->setText(i18n->t(QStringLiteral("semantic_operation_failed")));
            task_status_label->show();
        } else {
            task_status_label->hide();
        }
    }
    // The check answers later, so the lines below still use the previous answer. When the new one
    // differs, _check_scope_usability redraws what depends on it.
    if (_usability_may_change(snapshot))
        _check_scope_usability();
    // Searching during a build is allowed as soon as the scope has an index that can answer.
    _allow_search_during_task = _index_ready;
    _sync_busy_controls();
    _set_idle_view_state(_last_component_ready, _last_repair_required, _last_model_mismatch);
    _schedule_config_geometry();
}

// Decides whether a report is worth a database check. The snapshot is remembered whatever the
// answer, so each report is compared with the one just before it. The same snapshot drawn again
// gives false, which keeps _index_progress_changed and _check_scope_usability from calling each
// other without end. With no usable index, a step from 10 to 20 in one stage asks again; with one
// it does not.
bool SemanticSearchDialog::_usability_may_change(const SemanticIndexProgressSnapshot& snapshot)
{
    const UsabilityAsked now{snapshot.project_id, snapshot.state, snapshot.stage, snapshot.current};
    const std::optional<UsabilityAsked> before = std::exchange(_usability_asked, now);
    if (!before || before->project_id != now.project_id || before->state != now.state || before->stage != now.stage)
        return true;
    // An index that answers keeps answering until the build ends or changes stage; until one
    // answers, each step may have added the checkpoint's first rows.
    return !_index_ready && before->current != now.current;
}

// The lighter sibling of _refresh_state: it asks only whether the scope can be searched and how
// many projects are ready, without probing the model. Requests that arrive while one runs are
// folded into a single repeat, as there.
void SemanticSearchDialog::_check_scope_usability()
{
    if (_usability_check_running) {
        _usability_check_again = true;
        return;
    }
    _usability_check_running = true;
    const SemanticModelCode code = selected_code();
    // The candidates as the window knows them now. The GUI step compares them with the list at
    // that time to notice a change; the job itself lists the projects afresh.
    const QList<qint64> asked = _scope_candidate_ids();
    const QList<qint64> chosen = _scope_project_ids;
    const QString scope = selected_scope();
    const qint64 project_id = _project_id;
    run_background_job(this, QStringLiteral("semantic usability"),
                       [this, code, asked, chosen, scope, project_id](const std::atomic<bool>&) {
        QList<qint64> candidates;
        ScopeUsability answer;
        try {
            candidates = _candidates_for(scope, chosen, project_id);
            answer = _scope_usability(candidates, scope, project_id, to_string(code));
        } catch (const std::exception&) {
            // The projects could not be listed: the next state check answers instead.
            candidates = asked;
        }
        DatabaseManager::close_current_thread();
        return GuiStep([this, answer, code, asked, candidates, scope] {
            _usability_check_running = false;
            // Something changed after this check began, so its answer is dropped in favour of a
            // new one.
            if (std::exchange(_usability_check_again, false)) {
                _check_scope_usability();
                return;
            }
            // The scope or model changed meanwhile: the state refresh that came with it answers.
            if (code != selected_code() || scope != selected_scope() || asked != _scope_candidate_ids())
                return;
            _take_scope_candidates(scope, candidates);
            // Most build steps change neither value, and the early return below then spares the
            // redraw.
            const bool changed = answer.usable != _index_ready || answer.ready_count != _scope_ready_count;
            // Both are stored before the progress line is redrawn, because _index_progress_changed
            // reads them for its count and for the search permission.
            _index_ready = answer.usable;
            _scope_ready_count = answer.ready_count;
            if (!changed)
                return;
            if (const auto snapshot = _scope_index_snapshot(); snapshot && is_live(snapshot->state)) {
                // Redraws the progress line with the new count; the report is the one already asked for.
                _index_progress_changed(*snapshot);
                return;
            }
            // No build is running, so there is no progress line to redraw; these are the same
            // closing steps as in _index_progress_changed.
            _allow_search_during_task = _index_ready;
            _sync_busy_controls();
            _set_idle_view_state(_last_component_ready, _last_repair_required, _last_model_mismatch);
            _schedule_config_geometry();
        });
    });
}

// With a job to show, the progress line is drawn at once, and a full check follows only when the
// scope has no more work. Without one, only a check can tell what the panel should say.
void SemanticSearchDialog::_index_queue_changed()
{
    if (const auto snapshot = _scope_index_snapshot()) {
        _index_progress_changed(*snapshot);
        // Deferred to the next turn of the event loop, so the check starts after the current
        // signal has been handled. The timer is bound to the dialog and does not fire once that is
        // gone.
        if (!_scope_index_busy())
            QTimer::singleShot(0, this, &SemanticSearchDialog::_refresh_state);
        return;
    }
    _refresh_state();
}

// Draws the final state, then asks for a full check, since a finished build may have changed the
// index, its size and the project record. An error message appears only for a failed job that
// gives a reason; a cancelled one ends quietly.
void SemanticSearchDialog::_index_job_finished(const SemanticIndexProgressSnapshot& snapshot)
{
    if (!_scope_candidate_ids().contains(snapshot.project_id) || snapshot.model_code != selected_code())
        return;
    _index_progress_changed(snapshot);
    QTimer::singleShot(0, this, &SemanticSearchDialog::_refresh_state);
    if (snapshot.state == SemanticIndexJobState::FAILED && !text::strip(snapshot.error).isEmpty())
        _show_error(snapshot.error);
}

} // namespace velmoran
