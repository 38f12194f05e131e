// The exact-search results panel: the debounced search thread with one search in flight, the
// dropping of late and stale answers, and the result list built in batches.

#include "ui/pages/project_view.h"

#include "core/i18n.h"
#include "core/log.h"
#include "database/db_manager.h"
#include "ui/components/search_field.h"
#include "ui/components/search_result_widgets.h"
#include "ui/pages/project_view_workers.h"
#include "ui/pages/source_card_display.h"
#include "util/text.h"

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

namespace velmoran {

namespace {

// Runs exact searches for the text in the search field and draws the hits as cards grouped by
// source. A debounce timer leads to _run_search, which starts one SearchThread; the thread
// searches, groups the hits and signals back to the page. The handlers accept an answer only if
// its request number, project and query still match, then cache it and rebuild the list. Building
// goes batch by batch, and each batch in short timed slices that yield to the event loop. Clearing
// the list raises a generation counter, so slices already queued for the old list do nothing.
const Logger& project_view_search_log()
{
    static const Logger instance(QStringLiteral("ui.pages.project_view"));
    return instance;
}

// Counted after stripping: " a " has length 1, so it closes the panel instead of searching.
constexpr qsizetype MIN_QUERY_LENGTH = 2;

// Fills the named placeholders of a translated text. If the formatting gives no value, the raw
// pattern is shown, so a faulty translation still leaves a readable line.
QString search_filled(const char* key, const text::Placeholders& values)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, values).value_or(pattern);
}

// Identifies the group a hit belongs to. Source id 7 with title " Atlas " gives "7", the separator
// U+001F and "Atlas"; without a positive id the first part is "title:" plus the casefolded title.
// The title is part of the key in both cases, so one id carrying two different titles forms two
// groups.
QString group_key(qint64 source_id, const QString& source_title)
{
    const QString title = text::strip(source_title);
    const QString first = source_id > 0 ? QString::number(source_id) : QStringLiteral("title:") + text::casefold(title);
    return first + QChar(0x1F) + title;
}

// Must give the same key as the call in grouped(): the listing is ordered by one and the widgets
// are looked up by the other.
QString group_key(const ExactSearchResult& result)
{
    return group_key(result.source_id, result.source_title);
}

// Escapes only the markup characters. Line breaks stay as they are until
// _highlighted_search_excerpt turns them into br tags.
QString escaped_lines(const QString& text)
{
    return text::html_escape(text);
}

} // namespace

// ---- The listing ------------------------------------------------------------------------------------

ExactSearchResultList ExactSearchResultList::grouped(ExactSearchHitsPtr hits)
{
    // Reorders indices, not hits: groups follow in the order their first hit appears, and hits
    // keep their order within a group. Hits from sources A, B, A make the groups [0, 2] and [1],
    // so the display order is 0, 2, 1.
    ExactSearchResultList list;
    auto order = std::make_shared<std::vector<quint32>>();
    // A null pointer becomes an empty set of hits, so the returned listing always has hits to ask
    // for their size.
    if (!hits)
        hits = ExactSearchHits::from_results({});
    const size_t total = hits->size();
    std::vector<std::vector<quint32>> groups;
    QHash<QString, size_t> group_of;
    // A source's results mostly follow each other: its key is made once per run of them.
    qint64 last_id = 0;
    // Holds an address from one turn of the loop to the next, so source_title must return a
    // reference to storage that lives as long as the hits do.
    const QString* last_title = nullptr;
    size_t last_group = 0;
    for (size_t k = 0; k < total; ++k) {
        const qint64 id = hits->source_id(k);
        const QString& title = hits->source_title(k);
        // The null title covers the first hit. After that a new key is built only where the id or
        // title changes; a source that turns up again later is found in group_of and continues its
        // old group.
        if (!last_title || id != last_id || title != *last_title) {
            const QString key = group_key(id, title);
            const auto found = group_of.constFind(key);
            if (found == group_of.constEnd()) {
                last_group = groups.size();
                group_of.insert(key, last_group);
                groups.emplace_back();
            } else {
                last_group = found.value();
            }
            last_id = id;
            last_title = &title;
        }
        // Positions are stored in 32 bits, which bounds the number of hits a listing can address.
        groups[last_group].push_back(quint32(k));
    }
    order->reserve(total);
    for (const std::vector<quint32>& group : groups)
        order->insert(order->end(), group.begin(), group.end());
    list.hits = std::move(hits);
    list.display_order = std::move(order);
    return list;
}

// ---- The search's thread -----------------------------------------------------------------------------

SearchThread::SearchThread(int request_id, QString query, qint64 project_id, QObject* parent)
    : QThread(parent), _request_id(request_id), _query(std::move(query)), _project_id(project_id)
{
}

// Works on the search's own thread, including the grouping, so the GUI thread only has to draw. An
// interrupted run emits neither a result nor a failure; the page then learns of its end through
// QThread::finished alone.
void SearchThread::run()
{
    if (!isInterruptionRequested()) {
        try {
            ExactSearchHitsPtr hits = SearchEngine::search_exact_hits(
                _query, _project_id, std::nullopt, [this](const QString& message) { Q_EMIT status_message(message); },
                [this] { return isInterruptionRequested(); });
            // Asked again after the search because the interruption may have come meanwhile, and
            // once more after the grouping, which takes time on a long list of hits.
            if (!isInterruptionRequested()) {
                const ExactSearchResultList results = ExactSearchResultList::grouped(std::move(hits));
                if (!isInterruptionRequested())
                    Q_EMIT search_finished(_request_id, _query, results);
            }
        } catch (const std::exception& e) {
            // The program's own Error carries its message as a QString; for other exceptions
            // what() is decoded from the local 8-bit encoding.
            const auto* error = dynamic_cast<const Error*>(&e);
            if (!isInterruptionRequested())
                Q_EMIT search_failed(_request_id, error ? error->message() : QString::fromLocal8Bit(e.what()));
        } catch (...) {
            if (!isInterruptionRequested())
                Q_EMIT search_failed(_request_id, QStringLiteral("unknown error"));
        }
    }
    // Reached on every path, also after an interruption or a failure, because the database
    // connection belongs to this thread. Exceptions are swallowed here: one that left run() would
    // terminate the program.
    try {
        DatabaseManager::close_current_thread();
    } catch (...) {
    }
}

// ---- Scheduling and running --------------------------------------------------------------------------

void ProjectView::_schedule_search()
{
    // Follows the field's text. A query that is too short, or no open project, takes effect at
    // once, without waiting for the timer.
    const QString query = text::strip(search_input->text());
    if (text::length(query) < MIN_QUERY_LENGTH || !current_project) {
        _search_debounce_timer->stop();
        _reset_search_ui();
        return;
    }
    // Starting a running QTimer restarts it, so each further change pushes the search back by the
    // full interval.
    _search_debounce_timer->start();
}

// Decides between three ways: wait for the search in flight, redraw the kept answer, or start a
// new thread. It reads the field again instead of taking a query, since the text may have changed
// since the timer was started.
void ProjectView::_run_search()
{
    if (!current_project || _shutdown_started)
        return;
    const QString query = text::strip(search_input->text());
    if (text::length(query) < MIN_QUERY_LENGTH) {
        _reset_search_ui();
        return;
    }
    // A second thread is not started beside a running one. The panel shows the searching state,
    // and the finished handler below starts the remembered query once the running thread has
    // ended.
    if (_search_in_flight) {
        _show_search_results_panel();
        _update_search_results_status(tr_key("searching"));
        if (query != _inflight_search_query) {
            _pending_search_query = query;
            for (QThread* thread : std::as_const(_active_search_threads))
                thread->requestInterruption();
        } else if (_pending_search_query.isEmpty()) {
            _pending_search_query = query;
        }
        return;
    }
    // Only an answer with hits is reused. An empty cache also stands for "nothing kept", so a
    // query that found nothing is searched again.
    if (query == _last_search_query && !_search_results_cache.empty()) {
        _rebuild_search_results(_search_results_cache);
        return;
    }

    // The newest number marks the only request whose answers count; signals that arrive with an
    // older one are dropped by the handlers.
    const int request_id = ++_search_request_id;
    const qint64 project_id = current_project->id;
    _show_search_results_panel();
    _update_search_results_status(tr_key("searching"));
    auto* thread = new SearchThread(request_id, query, project_id);
    // Progress text passes the same test of request and project as the results, or a superseded
    // search could overwrite the status of the current one.
    connect(thread, &SearchThread::status_message, this, [this, request_id, project_id](const QString& message) {
        if (request_id == _search_request_id && current_project && current_project->id == project_id
            && _search_request_projects.value(request_id, -1) == project_id)
            _update_search_results_status(message);
    });
    connect(thread, &SearchThread::search_finished, this,
            qOverload<int, const QString&, const ExactSearchResultList&>(&ProjectView::_handle_search_results));
    connect(thread, &SearchThread::search_failed, this, &ProjectView::_handle_search_failed);
    // Runs for every ended thread, whether it answered, failed or was interrupted, and is
    // therefore the place where the search state is released.
    connect(thread, &QThread::finished, this, [this, thread, request_id] {
        // The ending thread is taken out first, so the test below looks only at the others.
        _active_search_threads.removeAll(thread);
        const bool any_running = std::any_of(_active_search_threads.begin(), _active_search_threads.end(),
                                             [](QThread* other) { return other->isRunning(); });
        if (!any_running) {
            _search_in_flight = false;
            _inflight_search_query.clear();
        }
        // The result and failure handlers look this entry up. Their signals are emitted before
        // finished and are delivered in that order, so the entry may go only here.
        _search_request_projects.remove(request_id);
        thread->deleteLater();
        if (_shutdown_started)
            return;
        // The remembered query is started only if the field still holds it; text typed since then
        // goes through the debounce timer instead.
        if (!_pending_search_query.isEmpty() && _pending_search_query == text::strip(search_input->text())) {
            _pending_search_query.clear();
            // Deferred to the event loop, so the new search starts after this handler has
            // returned.
            QTimer::singleShot(0, this, &ProjectView::_run_search);
        }
    });
    // The state is complete before start(): the handlers compare against this entry, and
    // _run_search relies on the in-flight flag to keep to one thread.
    _search_request_projects.insert(request_id, project_id);
    _search_in_flight = true;
    _inflight_search_query = query;
    _pending_search_query.clear();
    _active_search_threads.append(thread);
    thread->start();
}

// Takes a plain list of results, groups it on the calling thread and goes on through the same
// checks as a thread's answer.
void ProjectView::_handle_search_results(int request_id, const QString& query, const QList<ExactSearchResult>& results)
{
    _handle_search_results(request_id, query,
                           ExactSearchResultList::grouped(ExactSearchHits::from_results({results.begin(), results.end()})));
}

void ProjectView::_handle_search_results(int request_id, const QString& query, const ExactSearchResultList& results)
{
    // An answer is dropped if the page is closing, a newer request exists, the project was closed
    // or switched, or the field no longer holds the query. A missing request entry reads as -1,
    // which does not match the project's id.
    if (_shutdown_started || request_id != _search_request_id || !current_project
        || _search_request_projects.value(request_id, -1) != current_project->id
        || query != text::strip(search_input->text()))
        return;
    _last_search_query = query;
    // Set before the rebuild on purpose: with no hits the rebuild replaces the count with its "no
    // results" text.
    _update_search_results_status(search_filled("search_results_count", {{QStringLiteral("count"), QString::number(results.size())}}));
    _search_results_cache = results;
    _rebuild_search_results(_search_results_cache);
}

void ProjectView::_handle_search_failed(int request_id, const QString& message)
{
    if (_shutdown_started || request_id != _search_request_id || !current_project
        || _search_request_projects.value(request_id, -1) != current_project->id)
        return;
    // With the cache empty, asking for the same query again starts a real search instead of
    // redrawing the old hits.
    _search_results_cache.clear();
    _rebuild_search_results(ExactSearchResultList{});
    // Must follow the rebuild, because rebuilding an empty listing writes the "no results" text
    // into the same status line.
    _update_search_results_status(search_filled("search_failed", {{QStringLiteral("error"), message}}));
}

// Brings the search back to its idle state: panel hidden, list and cache dropped, threads asked to
// stop. The threads are not waited for; each one leaves the active list in its finished handler.
void ProjectView::_reset_search_ui()
{
    _search_debounce_timer->stop();
    search_status_label->hide();
    _update_search_results_status(QString());
    _update_status_strip_visibility();
    for (QThread* thread : std::as_const(_active_search_threads))
        thread->requestInterruption();
    search_results_panel->hide();
    _clear_search_results();
    _search_results_cache.clear();
    _last_search_query.clear();
    _pending_search_query.clear();
    // The in-flight flag stays set until the interrupted thread has ended. With this text cleared,
    // even the same query typed again differs from it, so _run_search remembers it and runs it
    // afterwards instead of waiting for an answer that was cancelled.
    _inflight_search_query.clear();
}

void ProjectView::_show_standing_query_after_import()
{
    if (!current_project || _shutdown_started)
        return;
    const QString query = text::strip(search_input->text());
    if (query.isEmpty())
        return;
    // The click that started the import closed the results panel, and a query that matches no
    // card's record leaves the card list empty: the user would see nothing at all.
    if (text::length(query) < MIN_QUERY_LENGTH) {
        // Too short to search the contents: the new cards are what the import should show.
        search_input->clear();
        return;
    }
    // The new sources may add hits: the answer kept for this query is out of date.
    _search_results_cache.clear();
    // Cleared along with the cache, so that _run_search cannot take the redraw path. The timer is
    // stopped next, or it would ask for the same query a second time.
    _last_search_query.clear();
    _search_debounce_timer->stop();
    _run_search();
}

// Redraws the kept answer without searching; an empty cache gives the "no results" state.
void ProjectView::_show_cached_search_results()
{
    _rebuild_search_results(_search_results_cache);
}

// ---- The list ----------------------------------------------------------------------------------------

void ProjectView::_clear_search_results()
{
    // takeAt hands over the layout item but not its widget. The item is deleted here, while the
    // widget is hidden at once and deleted later by the event loop, as one of its own signals may
    // still be running.
    while (QLayoutItem* item = search_results_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The stretch must stay the last item: it keeps the groups at the top, and new widgets are
    // inserted just before it.
    search_results_layout->addStretch(1);
    _search_results_rendered_count = 0;
    _search_results_batch_end = 0;
    // Slices still waiting in the event loop carry the old number and return without adding cards
    // of the old list to the new one.
    ++_search_results_slice_generation;
    _search_results_display_items.clear();
    _search_result_group_widgets.clear();
    _search_results_placed_card = nullptr;
    // The button was an item of the layout, so the loop above has already disposed of it; only the
    // pointer is left to reset.
    search_results_load_more_button = nullptr;
}

void ProjectView::_rebuild_search_results(const std::vector<ExactSearchResult>& results)
{
    _rebuild_search_results(ExactSearchResultList::grouped(ExactSearchHits::from_results(results)));
}

// Replaces the whole list and draws its first batch; later batches come from the load-more button.
// The cached listing itself is not changed.
void ProjectView::_rebuild_search_results(const ExactSearchResultList& results)
{
    // Two shared pointers: the argument may be the listing that clearing drops.
    const ExactSearchResultList shown = results;
    _clear_search_results();
    _search_results_display_items = shown;
    if (_search_results_display_items.empty()) {
        const QString text = tr_key("no_results_found");
        _update_search_results_status(text);
        // Index 0 puts the notice before the stretch that clearing has just added.
        search_results_layout->insertWidget(0, new SearchResultsEmptyState(text, search_results_container));
        _show_search_results_panel();
        _schedule_layout_sync();
        return;
    }
    // Shown first: the first cards are sized for the width the panel has on screen.
    _show_search_results_panel();
    _render_next_search_result_batch();
    _schedule_layout_sync();
}

void ProjectView::_render_next_search_result_batch()
{
    // The cards of the batch under way are still coming.
    if (_search_results_rendered_count < _search_results_batch_end)
        return;
    // Removed before the new cards come, since groups are appended at the end and would otherwise
    // land below the button.
    if (search_results_load_more_button) {
        search_results_layout->removeWidget(search_results_load_more_button);
        search_results_load_more_button->hide();
        search_results_load_more_button->deleteLater();
        search_results_load_more_button = nullptr;
    }
    const int total = static_cast<int>(_search_results_display_items.size());
    // With 45 hits and a batch size of 20 the ends are 20, 40 and 45. The lower bound of 1 makes a
    // click progress even if the size is zero or negative.
    _search_results_batch_end = std::min(total, _search_results_rendered_count + std::max(1, _search_results_batch_size));
    _render_search_result_slice(_search_results_slice_generation);
}

// Builds cards up to the end of the batch or of the time budget, then queues itself for the rest.
// The rendered count carries the position from one slice to the next.
void ProjectView::_render_search_result_slice(int generation)
{
    if (generation != _search_results_slice_generation || _shutdown_started)
        return;
    // Most of a card's cost is laying out its excerpt's text (shaping), which grows with the
    // excerpt and is slower on a slow or busy machine: a turn builds cards, and lays each out at
    // the width the list gives it, until it has spent its share of time.
    QElapsedTimer spent;
    spent.start();
    // Milliseconds to nanoseconds. A budget of zero still builds one card per slice, because the
    // time is checked after a card, not before it.
    const qint64 budget_ns = qint64(std::max(0, _search_results_turn_budget_ms)) * 1000000;
    // Everything goes before the closing stretch.
    const auto append = [this](QWidget* widget) {
        // With only the stretch in the layout the count is 1 and the index 0; with two groups
        // before it the index is 2.
        search_results_layout->insertWidget(std::max(0, search_results_layout->count() - 1), widget);
    };
    while (_search_results_rendered_count < _search_results_batch_end) {
        const ExactSearchResult result = _search_results_display_items.at(static_cast<size_t>(_search_results_rendered_count));
        const QString key = group_key(result);
        // The widgets outlive the slice, so a source whose hits are cut by the end of a batch
        // continues in the group it already has.
        SearchResultSourceGroup* group = _search_result_group_widgets.value(key);
        if (!group) {
            const auto [title, author, year] = _search_result_group_header(result);
            group = new SearchResultSourceGroup(title, author, year, search_results_container);
            _search_result_group_widgets.insert(key, group);
            append(group);
        }
        SearchResultCard* card = _create_search_result_card(result);
        group->cards_layout->addWidget(card);
        ++_search_results_rendered_count;
        _lay_out_new_search_result_card(group, card);
        // Checked after the card was laid out, so that the cost of its text counts towards this
        // slice.
        if (spent.nsecsElapsed() >= budget_ns)
            break;
    }
    if (_search_results_rendered_count < _search_results_batch_end) {
        // A zero timer lets input and painting run between slices. The generation is captured by
        // value, so it can be compared with the current one when the timer fires.
        QTimer::singleShot(0, this, [this, generation] { _render_search_result_slice(generation); });
        return;
    }
    // Reached only when the batch is complete, so the button does not appear while cards are still
    // being added.
    if (_search_results_rendered_count < static_cast<int>(_search_results_display_items.size())) {
        auto* button = new QPushButton(tr_key("semantic_load_more"), search_results_container);
        button->setObjectName(QStringLiteral("dialogSecondaryButton"));
        button->setProperty("secondary", true);
        button->setMinimumHeight(36);
        connect(button, &QPushButton::clicked, this, &ProjectView::_render_next_search_result_batch);
        search_results_load_more_button = button;
        append(button);
    }
}

void ProjectView::_lay_out_new_search_result_card(SearchResultSourceGroup* group, SearchResultCard* card)
{
    // The style sheet sets the excerpt's font: polished first, or the sizes are for another.
    group->ensurePolished();
    card->ensurePolished();
    // Every card of the list is as wide as the others. A card added to a shown list is shown on
    // the next turn, at the size it has then, before the list's layout places it: at a new
    // widget's default size its excerpt would be laid out for a sliver of a line and then again.
    const QPointer<QWidget> placed = _search_results_placed_card;
    // The first placed card serves as the measure for all later ones; if it is gone, hidden or
    // without a width, the new card takes over that part below.
    if (placed && placed->isVisible() && placed->width() > 0) {
        // So is every group, and a new one shows its cards with it.
        if (!group->isVisible() && placed->parentWidget())
            group->resize(placed->parentWidget()->width(), group->height());
        card->resize(placed->width(), card->height());
        // The returned height is not used. The call makes the layout work out the card's text at
        // its final width now, within the slice's time.
        card->layout()->totalHeightForWidth(placed->width());
        return;
    }
    // No card placed yet: this one is shown at once, which has the list's layout place it.
    group->show();
    card->show();
    // Kept until the list is cleared, so the slower path above is normally taken once per list.
    _search_results_placed_card = card;
}

std::tuple<QString, QString, QString> ProjectView::_search_result_group_header(const ExactSearchResult& result) const
{
    // Prefers the loaded source record, whose title, author and year match those on its card. A
    // hit without a known source falls back to its own title, then to the "untitled" text, with an
    // unknown author.
    if (const SourceCardRecord* record = _find_source(result.source_id > 0 ? std::optional<qint64>(result.source_id) : std::nullopt)) {
        const SourceRecord& source = record->source.source;
        return {card_display::_display_title(source), card_display::_display_author(source, nullptr),
                card_display::_display_year(&source)};
    }
    QString title = text::strip(result.source_title);
    if (title.isEmpty())
        title = text::strip(tr_key("untitled_source"));
    return {title, tr_key("unknown_author"), card_display::_display_year(static_cast<const SourceRecord*>(nullptr))};
}

SearchResultCard* ProjectView::_create_search_result_card(const ExactSearchResult& result)
{
    // A missing source id or page goes in as an invalid QVariant, which keeps "none" apart from
    // page index 0.
    auto* card = new SearchResultCard(result.source_id > 0 ? QVariant(result.source_id) : QVariant(),
                                      result.page_number ? QVariant(*result.page_number) : QVariant(),
                                      search_results_container);
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(14);

    auto* dot = new QFrame(card);
    dot->setObjectName(QStringLiteral("searchResultDot"));
    // Hits without a type are marked as "pdf_text", so the dot always has a value for the style
    // sheet to match.
    dot->setProperty("type", result.type.isEmpty() ? QStringLiteral("pdf_text") : result.type);
    layout->addWidget(dot, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(10);
    const QString kind = _search_result_kind(result.display_type, result.type);
    QString meta = _search_result_kind_label(kind);
    // Page numbers are stored from zero: index 0 reads as page 1. The card itself keeps the stored
    // index.
    if (result.page_number)
        meta += QStringLiteral(" · ") + tr_key("page_abbr") + QLatin1Char(' ') + QString::number(*result.page_number + 1);
    auto* meta_label = new QLabel(meta, card);
    meta_label->setObjectName(QStringLiteral("searchResultGroupMeta"));
    meta_label->setTextFormat(Qt::PlainText);
    meta_label->setWordWrap(false);
    meta_label->setToolTip(_search_result_kind_tooltip(kind));
    column->addWidget(meta_label);

    auto* preview_frame = new QFrame(card);
    preview_frame->setObjectName(QStringLiteral("searchResultPreviewFrame"));
    auto* preview_layout = new QVBoxLayout(preview_frame);
    preview_layout->setContentsMargins(14, 12, 14, 12);
    auto* preview = new SearchResultExcerptLabel(preview_frame);
    preview->setObjectName(QStringLiteral("searchResultPreview"));
    preview->set_excerpt(_highlighted_search_excerpt(result.chunk_text, result.match_ranges));
    // A rich-text label keeps the clicks on its text for links it does not have: the passage is
    // most of the card, and a click on it must open the page like a click anywhere else.
    preview->setTextInteractionFlags(Qt::NoTextInteraction);
    preview_frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    preview_layout->addWidget(preview);
    column->addWidget(preview_frame);
    layout->addLayout(column, 1);

    connect(card, &SearchResultCard::activated, this, &ProjectView::_open_search_result);
    return card;
}

// Turns the excerpt into HTML with its matches marked. Ranges are half-open and counted in the
// units of text::length. In a text of length 20, the ranges (8,12), (3,6), (5,9) are sorted, (5,9)
// is skipped because it starts before 6, and the marks cover 3 to 6 and 8 to 12.
QString ProjectView::_highlighted_search_excerpt(const QString& text,
                                                 const std::vector<std::pair<qsizetype, qsizetype>>& ranges)
{
    const qsizetype length = text::length(text);
    std::vector<std::pair<qsizetype, qsizetype>> usable;
    for (const auto& [start, end] : ranges) {
        // Empty, reversed or out-of-bounds ranges are left out, so the slices below stay within
        // the text.
        if (start >= 0 && start < end && end <= length)
            usable.emplace_back(start, end);
    }
    QString html;
    if (usable.empty()) {
        html = escaped_lines(text);
    } else {
        std::sort(usable.begin(), usable.end());
        usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
        qsizetype cursor = 0;
        for (const auto& [start, end] : usable) {
            if (start < cursor)
                continue;
            // Each piece is cut from the raw text and escaped by itself: escaping the whole text
            // first would lengthen it and shift the positions of the ranges.
            html += escaped_lines(text::slice(text, cursor, start));
            html += QStringLiteral("<span style=\"background-color:#FDE68A; color:#1F2937; font-weight:600;\">")
                    + escaped_lines(text::slice(text, start, end)) + QStringLiteral("</span>");
            cursor = end;
        }
        html += escaped_lines(text::slice(text, cursor));
    }
    // Comes after the escaping, which would otherwise turn the br tags into visible text.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

// ---- Opening and the panel -----------------------------------------------------------------------------

void ProjectView::_open_search_result(qint64 source_id, int page_number)
{
    // Hits of no known source have no page to open; the panel stays as it is.
    if (source_id <= 0) {
        project_view_search_log().warning(QStringLiteral("Search result open was skipped because source_id was invalid: %1").arg(source_id));
        return;
    }
    Q_EMIT search_result_requested(source_id, page_number);
    // Hiding the focused card would hand the focus on along the chain, and reaching the search
    // field that way would open the panel again at once.
    if (QWidget* focused = QApplication::focusWidget(); focused && search_results_panel->isAncestorOf(focused))
        focused->clearFocus();
    search_results_panel->hide();
}

// An empty message hides the line together with its divider, so no bare rule is left above the
// list.
void ProjectView::_update_search_results_status(const QString& message)
{
    if (message.isEmpty()) {
        search_results_status->hide();
        search_results_divider->hide();
        return;
    }
    search_results_status->setText(message);
    search_results_status->show();
    search_results_divider->show();
}

void ProjectView::_show_search_results_panel()
{
    // The width is set before the panel is shown, so that it appears, and the first cards are
    // measured, at the right size.
    _sync_search_results_width();
    search_results_panel->show();
    search_results_panel->raise();
}

} // namespace velmoran
