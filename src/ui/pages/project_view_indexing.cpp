// Background indexing of the shown project's links, its one automatic retry and the toolbar's
// status strip (processing badge with its spinner, the shared status line).

#include "ui/pages/project_view.h"

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "database/db_manager.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/pages/project_view_workers.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QFrame>
#include <QLabel>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace velmoran {

namespace {

// Created on first use; the language makes that initialisation thread-safe, which matters because
// the index threads log here as well as the page.
const Logger& project_view_indexing_log()
{
    static const Logger instance(QStringLiteral("ui.pages.project_view"));
    return instance;
}

// A translation key, not a text: it is stored with the link and translated when shown.
const QString GENERIC_FAILURE = QStringLiteral("indexing_failed_generic");

// The keys that may be stored and shown. _handle_indexing_finished replaces any other key with the
// generic one, so a new error key has to be added here to reach the user.
const QStringList& known_error_keys()
{
    static const QStringList keys{GENERIC_FAILURE, QStringLiteral("indexing_failed_no_text"),
                                  QStringLiteral("indexing_failed_source_missing"),
                                  QStringLiteral("indexing_failed_source_unreadable")};
    return keys;
}

const QStringList& spinner_frames()
{
    static const QStringList frames{QStringLiteral("|"), QStringLiteral("/"), QStringLiteral("-"), QStringLiteral("\\")};
    return frames;
}

// Takes over what the database knows about a link. pending_auto_retry is left alone, because it
// exists in memory only and describes a running timer. A negative attempt count is raised to 0.
void take_persistent_fields(ProjectView::IndexRetryEntry& entry, const ProjectSourceRecord& record)
{
    entry.attempt_count = std::max<qint64>(0, record.index_attempt_count);
    entry.auto_retry_done = record.index_auto_retry_done != 0;
    entry.blocked_after_failure = record.index_blocked_after_failure != 0;
    entry.last_error_key = text::strip(record.index_last_error_key);
}

// A failed write is logged and not passed on: the entry in memory stays in force and indexing
// continues. Ids of 0 or below name no link and are ignored.
void write_entry(qint64 project_source_id, const ProjectView::IndexRetryEntry& entry)
{
    if (project_source_id <= 0)
        return;
    try {
        LibraryManager::update_index_retry_state(
            project_source_id, {entry.attempt_count, entry.auto_retry_done, entry.blocked_after_failure, entry.last_error_key});
    } catch (const std::exception& e) {
        project_view_indexing_log().exception(LogLevel::Error, QStringLiteral("Storing the index retry state failed"), e);
    }
}

// The stored columns of a link that the page no longer lists (its project is not shown).
std::optional<ProjectView::IndexRetryEntry> stored_entry(qint64 project_source_id)
{
    // A missing row and a failed query both give nullopt; the caller then continues with a fresh
    // entry.
    try {
        const auto row = DatabaseManager::connect()
                             ->execute(QStringLiteral("SELECT index_attempt_count, index_auto_retry_done, "
                                                      "index_blocked_after_failure, index_last_error_key "
                                                      "FROM project_sources WHERE id = ?"),
                                       {project_source_id})
                             .fetchone();
        if (!row)
            return std::nullopt;
        ProjectView::IndexRetryEntry entry;
        entry.attempt_count = std::max<qint64>(0, row->value(QStringLiteral("index_attempt_count")).toLongLong());
        entry.auto_retry_done = row->value(QStringLiteral("index_auto_retry_done")).toLongLong() != 0;
        entry.blocked_after_failure = row->value(QStringLiteral("index_blocked_after_failure")).toLongLong() != 0;
        entry.last_error_key = text::strip(row->value(QStringLiteral("index_last_error_key")).toString());
        return entry;
    } catch (const std::exception& e) {
        project_view_indexing_log().exception(LogLevel::Error, QStringLiteral("Reading the index retry state failed"), e);
        return std::nullopt;
    }
}

// Failures are logged only, so callers go on with the entry they have already reset in memory.
void reset_columns(qint64 project_source_id)
{
    try {
        LibraryManager::reset_index_retry_state(project_source_id);
    } catch (const std::exception& e) {
        project_view_indexing_log().exception(LogLevel::Error, QStringLiteral("Resetting the index retry state failed"), e);
    }
}

} // namespace

// ---- The job's thread ------------------------------------------------------------------------------

SourceIndexThread::SourceIndexThread(qint64 source_id, qint64 project_source_id, QObject* parent)
    : QThread(parent), _source_id(source_id), _project_source_id(project_source_id)
{
}

// Runs one job and reports it with one indexing_finished signal, whether it succeeded, failed or
// was interrupted. The page relies on that report to free the link and lower its job count.
void SourceIndexThread::run()
{
    lower_current_thread_priority();
    bool success = false;
    QString error_key;
    bool retryable = false;
    try {
        // Messages leave as a signal because this code runs on the worker, while the labels belong
        // to the GUI thread. The second callback lets the engine notice an interruption request.
        SearchEngine::index_source(
            _source_id, _project_source_id, [this](const QString& message) { Q_EMIT status_message(message); },
            [this] { return isInterruptionRequested(); });
        success = true;
    } catch (const SearchIndexingError& e) {
        // The indexer's own errors say whether another attempt makes sense; an empty key is
        // replaced so that a failure has a key to report.
        error_key = e.error_key().isEmpty() ? GENERIC_FAILURE : e.error_key();
        retryable = e.retryable();
    } catch (const std::exception& e) {
        project_view_indexing_log().exception(LogLevel::Error,
                           QStringLiteral("Source indexing failed for source_id=%1 project_source_id=%2")
                               .arg(_source_id)
                               .arg(_project_source_id),
                           e);
        // An unexpected exception says nothing about its cause, so it is treated as possibly
        // temporary and may use the one automatic retry.
        error_key = GENERIC_FAILURE;
        retryable = true;
    } catch (...) {
        project_view_indexing_log().error(QStringLiteral("Source indexing failed for source_id=%1 project_source_id=%2")
                           .arg(_source_id)
                           .arg(_project_source_id));
        error_key = GENERIC_FAILURE;
        retryable = true;
    }
    try {
        DatabaseManager::close_current_thread();
    } catch (...) {
    }
    // Emitted from the worker thread, so the page's slot is queued and runs on the GUI thread. By
    // then this thread's database connection has been closed.
    Q_EMIT indexing_finished(_source_id, _project_source_id, success, error_key, retryable);
}

// ---- Flags and automatic indexing --------------------------------------------------------------------

int ProjectView::_default_index_job_limit()
{
    // One job per core within 1 to 4: two cores give 2, sixteen give 4.
    return std::clamp(QThread::idealThreadCount(), 1, 4);
}

// Touches nothing but the records and the search engine, no page state, which is why
// SourceLoadThread can call it from its worker.
void check_search_indexes(std::vector<SourceCardRecord>& records)
{
    for (SourceCardRecord& record : records) {
        const ProjectSourceRecord& row = record.source;
        const qint64 link = row.project_source_id;
        // Unreadable sources and records without a link are taken as not indexed without asking
        // the engine.
        const SearchEngine::LinkIndexState state = link > 0 && row.source.unreadable == 0
                                                       ? SearchEngine::project_source_index_state(row.source.id, link)
                                                       : SearchEngine::LinkIndexState::NotIndexed;
        // An outdated index sets both flags: it still answers searches, and _ensure_links_indexed
        // sees that it needs replacing.
        record.searchable = state != SearchEngine::LinkIndexState::NotIndexed;
        record.index_outdated = state == SearchEngine::LinkIndexState::Outdated;
    }
}

void ProjectView::_apply_search_flags(std::vector<SourceCardRecord>& records)
{
    check_search_indexes(records);
    _apply_page_flags(records);
}

// Sets the flags that depend on this page's running jobs and retry state. It reads members without
// a lock, so it belongs on the GUI thread, unlike check_search_indexes.
void ProjectView::_apply_page_flags(std::vector<SourceCardRecord>& records)
{
    for (SourceCardRecord& record : records) {
        const ProjectSourceRecord& row = record.source;
        const qint64 link = row.project_source_id;
        record.indexing = _indexing_project_sources.contains(link);
        bool blocked = false;
        if (link > 0) {
            // Creates the entry if the link has none yet, then refreshes its stored fields from
            // the record; a pending retry survives this.
            IndexRetryEntry& entry = _index_retry_state[link];
            take_persistent_fields(entry, row);
            blocked = entry.blocked_after_failure;
        }
        record.index_blocked = blocked;
        record.ocr_enabled = _tesseract_available;
    }
}

// Passes on link ids instead of records, since later slices look up the records anew.
void ProjectView::_ensure_ready_sources_indexed(const std::vector<SourceCardRecord>& records)
{
    std::vector<qint64> links;
    links.reserve(records.size());
    for (const SourceCardRecord& record : records)
        links.push_back(record.source.project_source_id);
    _ensure_links_indexed(std::move(links));
}

// Starts automatic jobs for the links that need one, and hands what is left of the list to a timer
// that calls this method again.
void ProjectView::_ensure_links_indexed(std::vector<qint64> links)
{
    if (!current_project || _shutdown_started)
        return;
    // Each start stores its attempt: a project with hundreds of unindexed links starts them in
    // slices over several turns of the event loop, from the records as they are then.
    QHash<qint64, std::size_t> place;
    // Maps each link id to its position, so that finding a link's record does not mean searching
    // the whole list for each one.
    for (std::size_t i = 0; i < _all_sources.size(); ++i)
        place.insert(_all_sources[i].source.project_source_id, i);
    QElapsedTimer budget;
    budget.start();
    int started = 0;
    std::size_t next = 0;
    for (; next < links.size(); ++next) {
        // A slice of only links that need nothing also ends when its time is up.
        if ((started >= _INDEX_STARTS_PER_SLICE || started == 0) && next > 0 && budget.elapsed() >= _INDEX_START_SLICE_MS)
            break;
        // The link may have left the list since an earlier slice, in which case there is nothing
        // to index.
        const auto found = place.constFind(links[next]);
        if (found == place.cend())
            continue;
        const SourceCardRecord& record = _all_sources[*found];
        const ProjectSourceRecord& row = record.source;
        const qint64 link = row.project_source_id;
        if (row.source.unreadable != 0 || _source_requires_ocr_before_auto_index(&row.source) || link <= 0
            || _indexing_project_sources.contains(link))
            continue;
        IndexRetryEntry& entry = _index_retry_state[link];
        take_persistent_fields(entry, row);
        // A blocked link waits for a manual retry, and a pending one is started by its own timer.
        if (entry.blocked_after_failure || entry.pending_auto_retry)
            continue;
        // Whether the link is indexed was read with the rows, off the GUI thread (with a cold
        // cache that reads its chunk file); this page's own jobs keep it current since. An index
        // read before accents were joined serves searches meanwhile and is replaced here.
        if (record.searchable && !record.index_outdated)
            continue;
        // The start may change the record list's entries, never its order or length.
        _start_indexing(row.source.id, link, false);
        ++started;
    }
    if (next >= links.size())
        return;
    // The loop stopped before handling links[next], so that link becomes the first of the next
    // slice. With 10 links and next at 4, the first four go and six remain.
    links.erase(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(next));
    // Remembered so that the remaining links are dropped if another project is shown when the
    // timer fires.
    const qint64 project_id = current_project->id;
    // A timer of its own, not a queued call: queued calls run in the same pass of the event loop
    // as the index jobs' reports, and the slices would add up to one stall.
    auto* next_slice = new QTimer(this);
    next_slice->setSingleShot(true);
    connect(next_slice, &QTimer::timeout, this, [this, next_slice, project_id, rest = std::move(links)]() mutable {
        next_slice->deleteLater();
        if (current_project && current_project->id == project_id)
            _ensure_links_indexed(std::move(rest));
    });
    next_slice->start(0);
}

void ProjectView::_run_deferred_index_check()
{
    if (current_project)
        _ensure_ready_sources_indexed(_all_sources);
}

// Reads the rows from the library and not from _all_sources, so it also finds a link the page has
// not listed yet. The start is an automatic one: a blocked link or a pending retry still prevents
// it.
void ProjectView::_queue_index_for_source(qint64 source_id)
{
    if (!current_project)
        return;
    std::vector<ProjectSourceRecord> rows;
    try {
        rows = LibraryManager::get_project_sources(current_project->id);
    } catch (const std::exception& e) {
        project_view_indexing_log().exception(LogLevel::Error, QStringLiteral("Loading the project's sources failed"), e);
        return;
    }
    for (const ProjectSourceRecord& row : rows) {
        if (row.source.id != source_id)
            continue;
        // Without its OCR the source is not ready for automatic indexing, so nothing is queued.
        if (_source_requires_ocr_before_auto_index(&row.source))
            return;
        if (row.project_source_id > 0)
            _start_indexing(source_id, row.project_source_id, false);
        return;
    }
}

// Starts a manual attempt, which lifts a block. Both ids must belong to the same listed record;
// otherwise nothing happens.
void ProjectView::_retry_index_for_source(qint64 source_id, qint64 project_source_id)
{
    if (!current_project)
        return;
    for (const SourceCardRecord& record : _all_sources) {
        if (record.source.project_source_id == project_source_id && record.source.source.id == source_id) {
            _start_indexing(source_id, project_source_id, true);
            return;
        }
    }
}

// A request for a link outside the shown list is ignored. A match starts a manual attempt, which
// also replaces an index that is still usable.
void ProjectView::request_reindex(qint64 source_id, qint64 project_source_id)
{
    if (!current_project)
        return;
    const bool ours = std::any_of(_all_sources.begin(), _all_sources.end(), [&](const SourceCardRecord& record) {
        return record.source.project_source_id == project_source_id;
    });
    if (ours)
        _start_indexing(source_id, project_source_id, true);
}

// ---- Jobs ------------------------------------------------------------------------------------------

void ProjectView::_start_indexing(qint64 source_id, qint64 project_source_id, bool manual)
{
    // A link stays in _indexing_project_sources from being queued until its report arrives, so
    // this check keeps it from having two jobs at once.
    if (project_source_id <= 0 || _indexing_project_sources.contains(project_source_id) || _shutdown_started)
        return;
    const SourceCardRecord* listed = nullptr;
    for (const SourceCardRecord& record : _all_sources) {
        if (record.source.project_source_id == project_source_id) {
            listed = &record;
            break;
        }
    }
    // Must come before the operator[] below, which would create a blank entry: the attempt count
    // would restart at 0 and a stored block would be lost.
    if (!_index_retry_state.contains(project_source_id) && listed)
        take_persistent_fields(_index_retry_state[project_source_id], listed->source);

    // The listed record saves a query; the library is asked when the source is not on the page.
    std::optional<SourceRecord> source;
    if (const SourceCardRecord* found = _find_source(source_id))
        source = found->source.source;
    else
        source = LibraryManager::get_source(source_id);

    IndexRetryEntry& entry = _index_retry_state[project_source_id];
    if (manual) {
        // The user's attempt takes the place of the waiting automatic one, whose timer would
        // otherwise fire later and start the link again.
        if (QTimer* timer = _index_retry_timers.take(project_source_id)) {
            timer->stop();
            timer->deleteLater();
        }
        // A manual attempt starts from a clean state: no block, no last error, and the automatic
        // retry available again. It also passes over the OCR check, which applies to automatic
        // starts.
        entry = IndexRetryEntry{};
        reset_columns(project_source_id);
    } else if (_source_requires_ocr_before_auto_index(source ? &*source : nullptr) || entry.blocked_after_failure
               || entry.pending_auto_retry) {
        return;
    }
    entry.pending_auto_retry = false;
    // Counted and stored before the job runs, so an attempt cut short by the end of the program
    // still counts. A first start stores 1 and its automatic retry 2; a manual start goes back to
    // 1.
    entry.attempt_count += 1;
    write_entry(project_source_id, entry);

    _indexing_project_sources.insert(project_source_id);
    // Counts waiting jobs as well as running ones, so the badge stays visible until the queue is
    // empty.
    ++_pending_index_jobs;
    _update_processing_label();
    // A start changes no index file: the link's index state stays as read.
    _refresh_source_flags(project_source_id, false);

    _waiting_index_jobs.append({source_id, project_source_id});
    _start_waiting_index_jobs();
}

// Fills the free slots in order of arrival. It is called for each new job and again whenever a
// thread finishes, which keeps the queue moving without a timer.
void ProjectView::_start_waiting_index_jobs()
{
    if (_shutdown_started) {
        // Jobs that have not started are dropped at shut-down; no thread exists for them yet.
        _waiting_index_jobs.clear();
        return;
    }
    // With a limit of 0 no job would ever start and the queue would never empty, so at least one
    // slot is kept.
    const int limit = std::max(1, _index_job_limit);
    while (!_waiting_index_jobs.isEmpty() && _indexing_threads.size() < limit) {
        const auto [source_id, project_source_id] = _waiting_index_jobs.takeFirst();
        // The thread object has no parent; the deleteLater connected to its finished signal below
        // frees it.
        auto* thread = new SourceIndexThread(source_id, project_source_id);
        connect(thread, &SourceIndexThread::status_message, this, [this](const QString& message) {
            if (!_shutdown_started)
                _show_search_status_message(message);
        });
        connect(thread, &SourceIndexThread::indexing_finished, this, &ProjectView::_handle_indexing_finished);
        _track_thread(_indexing_threads, thread);
        // After the tracking's own handler: the slot is free by then.
        connect(thread, &QThread::finished, this, &ProjectView::_start_waiting_index_jobs);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    }
}

// Ends a job's bookkeeping and decides what follows: a reset after success, one delayed retry
// after a first retryable failure, a block after any other failure.
void ProjectView::_handle_indexing_finished(qint64 source_id, qint64 project_source_id, bool success,
                                            const QString& error_key, bool retryable)
{
    // A job stopped by the shut-down is no failure of the link: nothing is recorded and no retry
    // is spent.
    if (_shutdown_started)
        return;
    if (!_index_retry_state.contains(project_source_id)) {
        // A job of a project that is no longer shown still answers for its link's columns.
        if (const std::optional<IndexRetryEntry> stored = stored_entry(project_source_id))
            _index_retry_state.insert(project_source_id, *stored);
    }
    IndexRetryEntry& entry = _index_retry_state[project_source_id];
    entry.pending_auto_retry = false;
    // No timer may outlive this report, or the link would be started again regardless of the
    // outcome decided below.
    if (QTimer* timer = _index_retry_timers.take(project_source_id)) {
        timer->stop();
        timer->deleteLater();
    }
    // Removed before the flags are refreshed and a retry is scheduled: _start_indexing refuses a
    // link that is still in this set.
    _indexing_project_sources.remove(project_source_id);
    _pending_index_jobs = std::max(0, _pending_index_jobs - 1);
    _update_processing_label();

    if (!success) {
        const QString recorded = known_error_keys().contains(error_key) ? error_key : GENERIC_FAILURE;
        entry.last_error_key = recorded;
        // The flag makes the retry a single one. The first retryable failure sets it and schedules
        // a second attempt; if that fails as well, the flag is found set and the link is blocked.
        // An error that is not retryable blocks at once.
        if (retryable && !entry.auto_retry_done) {
            entry.auto_retry_done = true;
            entry.blocked_after_failure = false;
            // Stored before the timer starts, so that closing the program in between does not
            // grant the link another automatic retry.
            write_entry(project_source_id, entry);
            _show_search_status_message(I18n::instance().t(QStringLiteral("indexing_retrying_once")));
            _refresh_source_flags(project_source_id);
            _schedule_single_index_retry(source_id, project_source_id);
        } else {
            // From here on automatic starts skip the link; a manual attempt clears the block.
            entry.blocked_after_failure = true;
            write_entry(project_source_id, entry);
            _show_search_status_message(I18n::instance().t(recorded));
            _refresh_source_flags(project_source_id);
        }
        return;
    }
    // Success also gives back the automatic retry, so a later failure of this link is treated as a
    // first one.
    entry = IndexRetryEntry{};
    reset_columns(project_source_id);
    // The line is shared with the search. It is cleared only when no job is left, no search is
    // running and the search box is blank, so that a search's message is not wiped.
    if (_pending_index_jobs == 0 && !_search_in_flight && text::strip(search_input->text()).isEmpty())
        _show_search_status_message(QString());
    _refresh_source_flags(project_source_id);
}

// Keeps at most one retry timer per link: an older one is stopped before the new one takes its
// place.
void ProjectView::_schedule_single_index_retry(qint64 source_id, qint64 project_source_id)
{
    if (QTimer* old = _index_retry_timers.take(project_source_id)) {
        old->stop();
        old->deleteLater();
    }
    // While this is set, _ensure_links_indexed and automatic calls of _start_indexing leave the
    // link alone, so the delay is really kept.
    _index_retry_state[project_source_id].pending_auto_retry = true;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_INDEX_RETRY_DELAY_MS);
    connect(timer, &QTimer::timeout, this, [this, timer, source_id, project_source_id] {
        // Removes the map entry only if it is still this timer, so that a newer timer for the same
        // link stays registered.
        if (_index_retry_timers.value(project_source_id) == timer)
            _index_retry_timers.remove(project_source_id);
        timer->deleteLater();
        IndexRetryEntry& entry = _index_retry_state[project_source_id];
        // Has to be cleared before the call below, because _start_indexing returns early for an
        // automatic start while a retry is pending.
        entry.pending_auto_retry = false;
        if (!entry.blocked_after_failure)
            _start_indexing(source_id, project_source_id, false);
    });
    _index_retry_timers.insert(project_source_id, timer);
    timer->start();
}

// Forgets the state in memory and stops the waiting retries; the stored columns are untouched, and
// _apply_page_flags reads them back from the records. The timers are stopped first, since their
// callbacks would create entries in the cleared map again.
void ProjectView::_clear_indexing_retry_state()
{
    for (QTimer* timer : std::as_const(_index_retry_timers)) {
        timer->stop();
        timer->deleteLater();
    }
    _index_retry_timers.clear();
    _index_retry_state.clear();
}

// ---- Status strip ----------------------------------------------------------------------------------

void ProjectView::_show_search_status_message(const QString& message)
{
    // An empty message means "nothing to say" and hides the label. The results view gets the
    // message in either case, and the strip's visibility is settled last, once the label's own
    // state is known.
    if (message.isEmpty()) {
        search_status_label->clear();
        search_status_label->hide();
    } else {
        search_status_label->setText(message);
        search_status_label->show();
    }
    _update_search_results_status(message);
    _update_status_strip_visibility();
}

void ProjectView::_update_processing_label()
{
    // Before the import pipeline exists there are no metadata lookups to count.
    const int lookups = _import_pipeline ? _import_pipeline->_pending_metadata_jobs : 0;
    if (lookups > 0 || _pending_index_jobs > 0) {
        // Lookups take precedence in the wording: with 2 lookups and 3 index jobs the badge says
        // "processing", and it changes to "indexing" once the lookups are done.
        processing_label->setText(I18n::instance().t(lookups > 0 ? QStringLiteral("processing") : QStringLiteral("indexing")));
        _show_processing_spinner();
        processing_label->show();
        processing_badge->show();
    } else {
        _hide_processing_spinner();
        processing_label->hide();
        processing_badge->hide();
    }
    _update_status_strip_visibility();
}

void ProjectView::_show_processing_spinner()
{
    // Shows the current frame at once, without waiting for the first tick.
    processing_spinner_label->setText(spinner_frames().at(_spinner_frame));
    processing_spinner_label->show();
    // Called for every change of the job count; restarting an active timer each time would put off
    // its next tick and make the spinner stall.
    if (!_processing_spinner_timer->isActive())
        _processing_spinner_timer->start();
}

void ProjectView::_hide_processing_spinner()
{
    // The frame number is kept, so the next run continues where this one stopped.
    _processing_spinner_timer->stop();
    processing_spinner_label->hide();
}

void ProjectView::_advance_spinner()
{
    // Wraps round at the end of the list: with four frames, 3 is followed by 0. This keeps the
    // index valid for at().
    _spinner_frame = (_spinner_frame + 1) % static_cast<int>(spinner_frames().size());
    processing_spinner_label->setText(spinner_frames().at(_spinner_frame));
}

} // namespace velmoran
