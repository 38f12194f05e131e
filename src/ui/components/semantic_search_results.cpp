// The search window's result intake, its result cards (the virtual list and the broader widget
// cards), opening results, context expansion and the selection mode.

#include "ui/components/semantic_search_dialog.h"

#include "core/i18n.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

// Takes a finished search's payload, turns it into list rows, broader cards and footer state, and
// handles what the user then does with the rows. _show_results is the entry: it filters out
// cancelled, refined and expired answers, may stop to ask about a large set, and otherwise merges
// the records into _results and hands them to _result_model. Records are matched across pages,
// proxies and selection by the text key from _result_key, not by row number. Selection lives in
// the model, and the check box is brought back in line with it after changes.
constexpr int DECISION_THRESHOLD = 26;
constexpr int BROADER_LIMIT = 5;

// Strings go through text::parse_int and other types through QVariant's own conversion. Missing,
// null or unconvertible values give nullopt, which callers here turn into 0 and then into the
// window's own project.
std::optional<qint64> whole_number(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (value.typeId() == QMetaType::QString)
        return text::parse_int(value.toString());
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

// A missing field and a null one both become an empty string, so they yield the same key.
QString key_part(const QVariant& value)
{
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

// Each part is preceded by its length, so neighbouring parts cannot run together: "1","23" gives
// "1:12:23" while "12","3" gives "2:121:3". Plain joining would give "123" for both.
QString length_prefixed(const QStringList& parts)
{
    QString key;
    for (const QString& part : parts)
        key += QString::number(part.size()) + QLatin1Char(':') + part;
    return key;
}

// A mode name such as "SemanticResultMode.ALL_DIRECT" or "all_direct" in its short form.
QString short_mode(const QString& value)
{
    // Without a dot lastIndexOf returns -1, so the cut starts at 0 and the whole name is kept.
    return value.mid(value.lastIndexOf(QLatin1Char('.')) + 1).toLower();
}

// Keeps the first record for a key and drops later ones, in the original order. The set is both
// input and output: callers fill it with the keys already on screen, so a record repeated from an
// earlier page is dropped too.
QVariantList unique_by_key(const QVariantList& records, QSet<SemanticResultKey>& seen)
{
    QVariantList unique;
    for (const QVariant& value : records) {
        const SemanticResultKey key = SemanticSearchDialog::_result_key(value.toMap());
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique << value;
    }
    return unique;
}

} // namespace

// A record with a passage id is identified by project and passage alone: project 3 with passage
// "a1" gives "p1:32:a1". Without one, or when it is blank after stripping, the key is built from
// the row, source, page, content type and text. The leading "p" or "t" keeps the two forms from
// ever being equal.
SemanticResultKey SemanticSearchDialog::_result_key(const QVariantMap& result)
{
    const QString project = key_part(result.value(QStringLiteral("project_id")));
    const QString passage = text::strip(result.value(QStringLiteral("passage_id")).toString());
    if (!passage.isEmpty())
        return QStringLiteral("p") + length_prefixed({project, passage});
    return QStringLiteral("t")
           + length_prefixed({project, key_part(result.value(QStringLiteral("row_id"))),
                              key_part(result.value(QStringLiteral("source_id"))),
                              key_part(result.value(QStringLiteral("page_number"))),
                              key_part(result.value(QStringLiteral("content_type"))),
                              key_part(result.value(QStringLiteral("chunk_text")))});
}

// ---- Intake ----------------------------------------------------------------------------------------

void SemanticSearchDialog::_record_search_snapshot(const QVariantMap& snapshot)
{
    for (const auto& [key, field] : {std::pair{QStringLiteral("query"), &_executed_query},
                                     std::pair{QStringLiteral("model_code"), &_executed_model_code},
                                     std::pair{QStringLiteral("model_revision"), &_executed_model_revision}})
        if (snapshot.contains(key))
            *field = snapshot.value(key).toString();
    if (snapshot.contains(QStringLiteral("source_filter_id"))) {
        const QVariant filter = snapshot.value(QStringLiteral("source_filter_id"));
        // A filter key that is present but null clears the stored filter, whereas an absent key
        // leaves it alone.
        _executed_filter_id = filter.isValid() && !filter.isNull() ? std::optional<qint64>(filter.toLongLong())
                                                                   : std::nullopt;
    }
    if (snapshot.contains(QStringLiteral("scope"))) {
        const QString scope = snapshot.value(QStringLiteral("scope")).toString();
        // Any scope other than the two wider ones is stored as the current project.
        _executed_scope = scope == QLatin1String("selected_projects") || scope == QLatin1String("all_indexed_projects")
                              ? scope
                              : QStringLiteral("current_project");
    }
    QList<qint64> ids;
    for (const QVariant& id : snapshot.value(QStringLiteral("project_ids")).toList())
        ids << id.toLongLong();
    // Unlike the fields above, the project list is replaced by every non-empty snapshot: a missing
    // or empty list falls back to this window's own project.
    if (!snapshot.isEmpty())
        _executed_project_ids = ids.isEmpty() ? QList<qint64>{_project_id} : ids;
    const int limit = snapshot.value(QStringLiteral("limit")).toInt();
    // A limit of 5 is stored as 20 and one of 9000 as 5000. Zero, negative or missing limits leave
    // the current value.
    if (limit > 0)
        _current_limit = std::clamp(limit, 20, 5000);
    const QString mode = short_mode(snapshot.value(QStringLiteral("result_mode")).toString());
    if (!mode.isEmpty())
        _result_mode = mode;
}

// Works in stages, and the order matters. Answers that must not be listed leave first, then a
// large set may stop at the choice prompt, and after that the records are merged, the model and
// cards are filled, and the status, footer and selection are set from the diagnostic. An append
// keeps the rows already listed; any other answer replaces them.
void SemanticSearchDialog::_show_results(const QVariant& value)
{
    const QVariantMap payload = value.toMap();
    if (payload.value(QStringLiteral("cancelled")).toBool()) {
        _search_completion_pending = false;
        return;
    }
    if (_search_cancelling) {
        // The worker finished before it saw the cancel: the user asked for none of this answer,
        // so it ends as a cancelled run would, and what was listed stays.
        _search_cancelled();
        return;
    }
    _search_cancelling = false;
    // Refinement answers are handed over before the pending flag is cleared below, so this path
    // leaves that flag to _show_refined_results.
    if (payload.contains(QStringLiteral("refinement_results"))
        || payload.value(QStringLiteral("refinement_session_expired")).toBool()) {
        _show_refined_results(payload);
        return;
    }
    if (payload.value(QStringLiteral("session_expired")).toBool()) {
        // The answer is still to come: the pending flag stays until the re-run reports.
        _release_result_set_session();
        _result_mode = QStringLiteral("all_direct");
        _show_all_requested = true;
        // The retry is queued for the next event loop turn, so this handler returns before the new
        // search starts.
        QTimer::singleShot(0, this, &SemanticSearchDialog::_retry_show_all_without_session);
        return;
    }
    _search_completion_pending = false;
    // The flag above is cleared before this exit, so a window waiting to close no longer counts a
    // completion as outstanding, yet nothing is drawn.
    if (_close_pending_flag)
        return;

    const QVariantMap snapshot = payload.value(QStringLiteral("snapshot")).toMap();
    const QVariantList omissions = payload.value(QStringLiteral("omissions")).toList();
    const QVariantMap diagnostic = payload.value(QStringLiteral("diagnostic")).toMap();
    const QVariantList incoming_broader = payload.value(QStringLiteral("broader_results")).toList().mid(0, BROADER_LIMIT);
    const QVariantList incoming = payload.value(QStringLiteral("results")).toList();
    const bool append = snapshot.value(QStringLiteral("append_page")).toBool();

    const int reported_total = diagnostic.value(QStringLiteral("total_direct_count")).toInt();
    // The count is never below what arrived: 20 records with a reported total of 140 give 140, and
    // with a reported total of 0 they give 20.
    const int discovered = std::max<int>(incoming.size(), reported_total > 0 ? reported_total : incoming.size());
    QString mode = short_mode(diagnostic.value(QStringLiteral("result_mode")).toString());
    if (mode.isEmpty())
        mode = short_mode(snapshot.value(QStringLiteral("result_mode")).toString());
    // The user is asked just on a first page, and not once they have chosen to see all or the
    // snapshot says the choice was made. Within that, either the diagnostic demands it or the
    // count exceeds the threshold: 26 results are listed, 27 bring up the prompt.
    const bool decision = !append && !_show_all_requested && !snapshot.value(QStringLiteral("decision_resolved")).toBool()
                          && mode != QLatin1String("all_direct")
                          && (diagnostic.value(QStringLiteral("decision_required")).toBool()
                              || discovered > DECISION_THRESHOLD);
    _search_progress_metric.clear();
    // The arriving records are not listed here. The token, cursor and counts are kept instead, so
    // that the set can be continued once the user has chosen.
    if (decision) {
        _decision_required = true;
        _result_set_token = text::strip(diagnostic.value(QStringLiteral("result_set_token")).toString());
        _total_direct_count = discovered;
        _count_is_lower_bound = diagnostic.value(QStringLiteral("count_is_lower_bound")).toBool();
        _has_more_results = diagnostic.value(QStringLiteral("has_more")).toBool();
        _next_result_cursor = diagnostic.value(QStringLiteral("next_cursor")).toString();
        _result_mode = QStringLiteral("discover");
        _record_search_snapshot(snapshot);
        _scope_omission_count = static_cast<int>(omissions.size());
        _clear_result_cards(QString());
        many_result_actions->show();
        _set_result_status(_count_is_lower_bound ? QStringLiteral("semantic_many_results_at_least")
                                                 : QStringLiteral("semantic_many_results_exact"),
                           {{QStringLiteral("count"), _total_direct_count}});
        empty_prompt_body->setText(i18n->t(QStringLiteral("semantic_many_results_choice_help")));
        empty_prompt->setAccessibleName(empty_prompt_heading->text() + QStringLiteral(". ") + empty_prompt_body->text());
        _set_results_busy(_search_task->isRunning());
        _sync_tab_order();
        return;
    }

    // Grouping sees the arriving page alone, so records from different pages are not grouped with
    // each other. The grouped list feeds the display, while the ungrouped records are merged
    // separately below.
    const QVariantList grouped = _group_nearby_semantic_results(incoming);
    {
        QSet<SemanticResultKey> seen;
        QVariantList loaded = append ? _loaded_atomic_results : QVariantList();
        // Maps each key to its index, so a record that arrives again replaces the old one in place
        // and new ones go to the end. With A and B loaded, a page of B and C gives A, the newer B,
        // C, and an atomic count of 3.
        QHash<SemanticResultKey, int> position;
        for (int i = 0; i < loaded.size(); ++i)
            position.insert(_result_key(loaded.at(i).toMap()), i);
        for (const QVariant& record : incoming) {
            const SemanticResultKey key = _result_key(record.toMap());
            const auto at = position.constFind(key);
            if (at != position.constEnd()) {
                loaded[*at] = record;
            } else {
                position.insert(key, static_cast<int>(loaded.size()));
                loaded << record;
            }
        }
        _display_atomic_count = static_cast<int>(loaded.size());
        // A refined list is shown in place of the loaded set, which stays the refinement's base.
        if (!snapshot.value(QStringLiteral("refinement")).toBool()) {
            _loaded_atomic_results = loaded;
            _base_results = loaded;
        }
    }

    const QVariantList previous = append ? _results : QVariantList();
    const QVariantList previous_broader = append ? _broader_results : QVariantList();
    // The current selection has to be read before set_results replaces the rows further down.
    // Pending keys, left for the next listing, are added to it and are used up here.
    QSet<SemanticResultKey> selected_keys = _pending_selected_keys;
    if (append)
        for (const QVariant& record : _result_model->selected_results())
            selected_keys.insert(_result_key(record.toMap()));
    // An append keeps the mode as it is. A fresh list enters selection mode just when there are
    // keys to restore.
    const bool restore_mode = append ? _selection_mode : !selected_keys.isEmpty();
    // Newly loaded rows start out selected if the select-all box was ticked; otherwise a ticked
    // box would stop being true once the page arrived.
    const bool select_new = append && _selection_mode && select_all_visible_check->isChecked();
    _pending_selected_keys.clear();
    if (!append)
        _clear_result_cards(QString());

    // Seeding the set with the rows on screen makes unique_by_key drop repeats across pages as
    // well as within this one.
    QSet<SemanticResultKey> shown;
    for (const QVariant& record : previous)
        shown.insert(_result_key(record.toMap()));
    const QVariantList fresh = unique_by_key(grouped, shown);
    QSet<SemanticResultKey> shown_broader;
    for (const QVariant& record : previous_broader)
        shown_broader.insert(_result_key(record.toMap()));
    QVariantList fresh_broader = unique_by_key(incoming_broader, shown_broader);
    _results = previous + fresh;
    QVariantList broader = previous_broader + fresh_broader;
    // Builds cards for just as many new records as the list will keep. With 3 shown and 4
    // arriving, 2 get cards and _broader_results ends at 5, so cards and records stay in step.
    const int kept_fresh = std::max<int>(0, std::min<int>(fresh_broader.size(), BROADER_LIMIT - previous_broader.size()));
    fresh_broader = fresh_broader.mid(0, kept_fresh);
    _broader_results = broader.mid(0, BROADER_LIMIT);
    if (!snapshot.isEmpty())
        _record_search_snapshot(snapshot);

    // The model is filled before the proxies are rebuilt, as those refer to its rows by key.
    _result_model->set_results(_results, selected_keys, select_new);
    _result_model->set_selection_mode(restore_mode && !_results.isEmpty());
    _rebuild_virtual_card_proxies();

    auto* cards_layout = qobject_cast<QVBoxLayout*>(broader_cards_container->layout());
    for (const QVariant& value : fresh_broader) {
        const QVariantMap record = value.toMap();
        const qint64 project = whole_number(record.value(QStringLiteral("project_id"))).value_or(0);
        // The container is the card's parent and so owns it; _broader_cards holds guarded pointers
        // that turn null when a card is deleted.
        auto* card = new SemanticResultCard(record, *i18n, broader_cards_container, project > 0 ? project : _project_id,
                                            _executed_model_code);
        connect(card, &SemanticResultCard::open_requested, this, &SemanticSearchDialog::_open_result_and_minimize);
        connect(card, &SemanticResultCard::open_note_requested, this, &SemanticSearchWindow::open_note_result_requested);
        // The lambda captures a guarded pointer, so a deleted card arrives as null and
        // _expand_result_context returns at once.
        QPointer<SemanticResultCard> guarded(card);
        connect(card, &SemanticResultCard::context_requested, this,
                [this, guarded](qint64 row_id) { _expand_result_context(guarded.data(), row_id); });
        connect(card, &SemanticResultCard::filter_requested, this, &SemanticSearchDialog::_filter_source);
        card->set_layout_mode(_result_card_layout_mode());
        cards_layout->addWidget(card);
        _broader_cards << guarded;
    }
    // Collapses the section for the new answer without emitting toggled, which is why the
    // container is hidden directly afterwards.
    broader_toggle->blockSignals(true);
    broader_toggle->setChecked(false);
    broader_toggle->blockSignals(false);
    broader_cards_container->hide();
    // If the translated pattern cannot be filled in, it is shown unformatted.
    broader_toggle->setText(text::format_named(i18n->t(QStringLiteral("semantic_broader_results_toggle")),
                                               {{QStringLiteral("count"), QString::number(_broader_results.size())}})
                                .value_or(i18n->t(QStringLiteral("semantic_broader_results_toggle"))));
    broader_section->setVisible(!_broader_results.isEmpty());
    result_scroll->setVisible(!_results.isEmpty());
    result_container->setVisible(!_results.isEmpty() || !_broader_results.isEmpty());
    empty_prompt_host->setVisible(_results.isEmpty() && _broader_results.isEmpty());

    // The total never drops below the rows listed: 18 rows with no reported total count as 18.
    _total_direct_count = std::max<int>(_results.size(), diagnostic.value(QStringLiteral("total_direct_count")).toInt());
    _count_is_lower_bound = diagnostic.value(QStringLiteral("count_is_lower_bound")).toBool();
    _has_more_results = diagnostic.value(QStringLiteral("has_more")).toBool();
    const QString token = text::strip(diagnostic.value(QStringLiteral("result_set_token")).toString());
    // An answer without a token keeps the earlier one, whereas the cursor below is overwritten
    // even by an empty value.
    if (!token.isEmpty())
        _result_set_token = token;
    _next_result_cursor = diagnostic.value(QStringLiteral("next_cursor")).toString();
    const QString answered_mode = short_mode(diagnostic.value(QStringLiteral("result_mode")).toString());
    // Runs after the snapshot was recorded, so a mode named by the diagnostic wins over the one in
    // the snapshot.
    if (!answered_mode.isEmpty())
        _result_mode = answered_mode;
    _decision_required = false;
    many_result_actions->hide();

    const QString code = diagnostic.value(QStringLiteral("code")).toString();
    _scope_omission_count = static_cast<int>(omissions.size());
    if (!_results.isEmpty()) {
        _set_result_status(QStringLiteral("semantic_result_count"), {{QStringLiteral("count"), _results.size()}});
        _result_guidance_key = code == QLatin1String("query_too_broad") ? QStringLiteral("semantic_broad_result_guidance")
                                                                         : QStringLiteral("semantic_result_guidance");
        result_guidance->setText(i18n->t(_result_guidance_key));
    } else {
        static const QHash<QString, QString> status_by_code{
            {QStringLiteral("language_required"), QStringLiteral("semantic_no_relevant_results")},
            {QStringLiteral("query_too_broad"), QStringLiteral("semantic_query_too_broad")},
            {QStringLiteral("no_direct_evidence"), QStringLiteral("semantic_no_direct_evidence")},
            {QStringLiteral("index_required"), QStringLiteral("semantic_index_required")},
            {QStringLiteral("runtime_error"), QStringLiteral("semantic_search_failed")},
        };
        // An unknown or empty code reads as no relevant results.
        _set_result_status(status_by_code.value(code, QStringLiteral("semantic_no_relevant_results")));
    }
    result_guidance->setVisible(!_results.isEmpty());
    export_menu_button->setVisible(!_results.isEmpty());
    // Whenever selection mode is restored the second argument is false, so the restored choice is
    // not widened to all rows.
    _set_selection_mode(restore_mode, !append && selected_keys.isEmpty());

    more_button->setText(i18n->t(QStringLiteral("semantic_load_more")));
    refine_button->hide();
    more_button->setVisible(_should_offer_more_results());
    _sync_footer_layout(_should_offer_more_results());

    _set_results_busy(_search_task->isRunning());
    // Cached row layouts belong to the previous list, so they are dropped before the view is told
    // to lay out again.
    _result_delegate->invalidate_layout_cache();
    result_scroll->scheduleDelayedItemsLayout();
    _update_export_actions();
    _update_refine_button_visibility();
    _sync_tab_order();
    // Only in a low window, and not on an append, where jumping to the top would lose the reader's
    // place. The call is queued so that it runs after this handler has finished.
    if (!append && (!_results.isEmpty() || !_broader_results.isEmpty()) && height() <= 700)
        QTimer::singleShot(0, this, &SemanticSearchDialog::_reveal_first_result);
}

// Runs a turn after it was queued, so the list is checked again. It may also be empty because the
// answer held broader results alone.
void SemanticSearchDialog::_reveal_first_result()
{
    if (_result_model->rowCount() == 0)
        return;
    result_scroll->scrollToTop();
}

// Expanding with no broader cards leaves the container hidden. The tab order is rebuilt since the
// cards enter or leave it.
void SemanticSearchDialog::_toggle_broader_results(bool checked)
{
    broader_cards_container->setVisible(checked && !_broader_cards.isEmpty());
    if (checked)
        broader_section->raise();
    _sync_tab_order();
}

// Reached from both broader cards and list proxies. The filter and its label are set before the
// new search starts, and the limit returns to 20 so that a page size grown in the earlier search
// does not carry over.
void SemanticSearchDialog::_filter_source(qint64 source_id, const QString& title)
{
    _source_filter_id = source_id;
    _source_filter_title = title;
    const QString pattern = i18n->t(QStringLiteral("semantic_source_filter_active"));
    filter_label->setText(text::format_named(pattern, {{QStringLiteral("source"), title}}).value_or(pattern));
    filter_bar->show();
    _current_limit = 20;
    _search();
}

// ---- Cards, opening and context --------------------------------------------------------------------

void SemanticSearchDialog::_rebuild_virtual_card_proxies()
{
    QHash<SemanticResultKey, std::shared_ptr<_VirtualResultProxy>> proxies;
    QList<std::shared_ptr<_VirtualResultProxy>> cards;
    const QString mode = _result_card_layout_mode();
    for (const QVariant& value : std::as_const(_results)) {
        const QVariantMap record = value.toMap();
        const SemanticResultKey key = _result_key(record);
        std::shared_ptr<_VirtualResultProxy> proxy = _card_proxies.value(key);
        if (!proxy) {
            const qint64 project = whole_number(record.value(QStringLiteral("project_id"))).value_or(0);
            proxy = std::make_shared<_VirtualResultProxy>(_result_model, key, *i18n, project ? project : _project_id,
                                                          _executed_model_code);
            // Connected at creation only; connecting a reused proxy again would run the filter
            // search more than once per request.
            proxy->filter_requested.connect([this](qint64 source, QString title) { _filter_source(source, title); });
        }
        proxy->set_layout_mode(mode);
        proxies.insert(key, proxy);
        cards << proxy;
    }
    // Replaced after the loop, because the loop still looks up existing proxies in the old map.
    _card_proxies = std::move(proxies);
    _cards = std::move(cards);
}

// The close flag is tested twice: after the signal, since a directly connected receiver may have
// begun closing the window, and again in the queued call, since that can happen in between.
void SemanticSearchDialog::_open_result_and_minimize(const SemanticOpenTarget& target)
{
    Q_EMIT open_result_requested(target);
    if (_close_pending_flag)
        return;
    // On the next turn, so the viewer comes forward first while this window stays on the taskbar.
    QTimer::singleShot(0, this, [this] {
        if (!_close_pending_flag)
            showMinimized();
    });
}

// Builds the open target for a list row, which has no card of its own to supply it. Project and
// model come from the record, or from the window and the executed search when the record has none.
// Without a positive project or a source id it returns quietly.
void SemanticSearchDialog::_open_virtual_result(const QVariantMap& record)
{
    qint64 project = whole_number(record.value(QStringLiteral("project_id"))).value_or(0);
    if (project == 0)
        project = _project_id;
    if (project <= 0 || !record.contains(QStringLiteral("source_id")))
        return;
    QString model = record.value(QStringLiteral("model_code")).toString();
    if (model.isEmpty())
        model = _executed_model_code;
    SemanticOpenTarget target;
    try {
        target = SemanticOpenTarget::from_result(record, project, model);
    } catch (const std::exception&) {
        // A source or page that is no whole number names nothing to open.
        return;
    }
    _open_result_and_minimize(target);
}

// Fetches the neighbouring text for a broader card and puts it into that card. A lookup set in
// _context_lookup takes precedence over the index query, and an empty model code is passed as no
// model. On failure the error is shown and the card keeps what it had.
void SemanticSearchDialog::_expand_result_context(SemanticResultCard* card, qint64 row_id)
{
    if (!card)
        return;
    QPointer<SemanticResultCard> guarded(card);
    QString context;
    try {
        const std::optional<QString> model = card->model_code.isEmpty() ? std::nullopt
                                                                         : std::optional<QString>(card->model_code);
        context = _context_lookup ? _context_lookup(card->project_id, row_id, model)
                                  : semantic_search::context_for_result(card->project_id, row_id, 1, model);
    } catch (const std::exception& error) {
        _show_error(QString::fromUtf8(error.what()));
        return;
    }
    // Checked again because the card could have been deleted while the lookup ran.
    if (guarded)
        guarded->set_expanded_context(context);
}

// The list counterpart of the card version: the text goes to the model, and the row is found again
// by key because its number may have changed.
void SemanticSearchDialog::_expand_virtual_result_context(int row, qint64 row_id)
{
    const QVariantMap record = _result_model->result_at(row).value_or(QVariantMap());
    qint64 project = whole_number(record.value(QStringLiteral("project_id"))).value_or(0);
    if (project == 0)
        project = _project_id;
    QString code = record.value(QStringLiteral("model_code")).toString();
    if (code.isEmpty())
        code = _executed_model_code;
    const std::optional<QString> model = code.isEmpty() ? std::nullopt : std::optional<QString>(code);
    // Taken before the lookup, while the row number still refers to the record the user expanded.
    const SemanticResultKey key = _result_key(record);
    QString context;
    try {
        context = _context_lookup ? _context_lookup(project, row_id, model)
                                  : semantic_search::context_for_result(project, row_id, 1, model);
    } catch (const std::exception& error) {
        _show_error(QString::fromUtf8(error.what()));
        return;
    }
    // The lookup runs on this thread, but the error box above may have let the list change.
    const int current = _result_model->row_for_key(key);
    if (current < 0)
        return;
    _result_model->set_expanded_context(current, context);
    // The added text changes the row's height, so cached sizes must go before the view lays out
    // again.
    _result_delegate->invalidate_layout_cache();
    result_scroll->scheduleDelayedItemsLayout();
}

// ---- Selection -------------------------------------------------------------------------------------

void SemanticSearchDialog::_set_selection_mode(bool enabled, bool select_all)
{
    _selection_mode = enabled && !_results.isEmpty();
    selection_mode_action->blockSignals(true);
    selection_mode_action->setChecked(_selection_mode);
    selection_mode_action->blockSignals(false);
    _result_model->set_selection_mode(_selection_mode);
    if (!_selection_mode)
        _result_model->set_all_selected(false);
    select_all_visible_check->setVisible(_selection_mode);
    if (_selection_mode && select_all) {
        // setChecked emits toggled just on a change. A box that is already ticked would stay
        // silent, so the rows are selected directly; otherwise the change of the box is left to
        // carry the selection.
        if (select_all_visible_check->isChecked())
            _result_model->set_all_selected(true);
        else
            select_all_visible_check->setChecked(true);
    } else {
        // Without select-all the box follows the rows: 2 of 3 chosen leaves it clear, and so does
        // an empty list.
        bool all = _selection_mode && _result_model->rowCount() > 0;
        for (int row = 0; all && row < _result_model->rowCount(); ++row)
            all = _result_model->is_selected(row);
        select_all_visible_check->blockSignals(true);
        select_all_visible_check->setChecked(all);
        select_all_visible_check->blockSignals(false);
    }
    _update_export_actions();
    _result_delegate->invalidate_layout_cache();
    result_scroll->scheduleDelayedItemsLayout();
    // A hidden window skips the tab order.
    if (isVisible())
        _sync_tab_order();
}

// Applies the box to all rows, then refreshes the export actions from the resulting selection.
void SemanticSearchDialog::_toggle_select_all_visible(bool checked)
{
    _result_model->set_all_selected(checked);
    _update_export_actions();
}

QVariantList SemanticSearchDialog::_selected_results() const
{
    return _result_model->selected_results();
}

// Reads the model and corrects the box, not the other way round, then updates the export texts.
// Outside selection mode the box is left untouched.
void SemanticSearchDialog::_update_export_actions()
{
    // The select-all box mirrors the rows: unchecked as soon as one primary result is not chosen.
    bool all = _result_model->rowCount() > 0;
    for (int row = 0; all && row < _result_model->rowCount(); ++row)
        all = _result_model->is_selected(row);
    if (_selection_mode && select_all_visible_check->isChecked() != all) {
        // With 5 rows chosen and one then cleared, the box must lose its tick while the other 4
        // stay chosen. Blocking the signal keeps that correction from acting as a command to clear
        // them all.
        select_all_visible_check->blockSignals(true);
        select_all_visible_check->setChecked(all);
        select_all_visible_check->blockSignals(false);
    }
    _update_export_action_texts();
}

} // namespace velmoran
