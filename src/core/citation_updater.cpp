/*
 * Re-renders stored citations and writes them back in two stages. A request starts a thread, which
 * builds an in-memory plan: plan_source renders the APA 7 and MLA 9 texts of a source's citations,
 * then plan_year_suffixes corrects the APA 7 texts project by project. Only then does apply_plan
 * open a savepoint, write the plan, let ProjectCitationResolver redo the changed projects, and
 * commit. Cancellation is a callback polled between steps, and it surfaces as an exception that
 * unwinds the run. Results return to the updater's own thread through queued signals, so its list
 * of threads is touched there alone.
 */
#include "core/citation_updater.h"

#include "core/bibliography_generator.h"
#include "core/crossref_client.h"
#include "core/citation_resolver.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/page_locator.h"
#include "database/db_manager.h"
#include "formats/apa7.h"
#include "formats/mla9.h"
#include "util/json_text.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QDeadlineTimer>
#include <QHash>

#include <algorithm>
#include <map>
#include <vector>

namespace velmoran {

namespace {

const Logger citation_updater_log(QStringLiteral("core.citation_updater"));

using json::Json;

// Throwing, rather than returning a flag, lets the nested planning and writing functions stop at
// once and leaves the undoing to apply_plan's handler. An empty callback means the run cannot be
// cancelled, which is the default for the static update functions.
void stop_if(const CitationUpdater::Cancelled& cancelled)
{
    if (cancelled && cancelled())
        throw CitationUpdateCancelled();
}

QString page_of(const Row& citation)
{
    return page_locator_value(LocatorInput(citation.value(QStringLiteral("page_locator"))),
                              LocatorInput(citation.value(QStringLiteral("page_number"))))
        .value_or(QString());
}

// New texts for one stored citation. The MLA 9 pair is set only for citations of a re-rendered
// source.
struct CitationWrite {
    QString apa7_inline;
    QString apa7_bibliography;
    // An unset value here makes apply_plan leave the stored MLA 9 columns as they are, so a
    // suffix-only rewrite does not touch them.
    std::optional<QString> mla9_inline;
    std::optional<QString> mla9_bibliography;
};

// Everything one run will write, prepared before any write happens: the APA 7 engine may wait on
// a DOI lookup, and a write transaction held across that would keep the GUI thread from storing
// a copied citation.
struct UpdatePlan {
    std::map<qint64, CitationWrite> writes;   // by citation id, applied in ascending id
    std::set<qint64> changed_projects;
};

// The APA 7 and MLA 9 forms of every citation of the source, in every project, without suffix.
void plan_source(LoggingConnection& connection, qint64 source_id, UpdatePlan& plan,
                 const CitationUpdater::Cancelled& cancelled)
{
    stop_if(cancelled);
    const auto source =
        connection.execute(QStringLiteral("SELECT * FROM sources WHERE id = ?"), {source_id}).fetchone();
    if (!source)
        return;
    const Json stored = BibliographyGenerator::_record_from_row(*source);
    const QString source_language =
        normalize_citation_language(source->value(QStringLiteral("language")).toString(), QStringLiteral("en"));

    Cursor citations = connection.execute(
        QStringLiteral("SELECT c.id AS id, c.page_number AS page_number, c.page_locator AS page_locator, "
                       "ps.project_id AS project_id, ps.title_translation AS title_translation, "
                       "ps.title_translation_language AS title_translation_language, "
                       "p.project_language AS project_language FROM citations c "
                       "JOIN project_sources ps ON ps.id = c.project_source_id "
                       "JOIN projects p ON p.id = ps.project_id WHERE ps.source_id = ? ORDER BY c.id"),
        {source_id});
    // The link table spreads one source over several projects. With a source cited in projects 5
    // and 8, a request for project 5 also re-renders the citations in 8, and both end up in
    // changed_projects.
    for (const Row& citation : citations.fetchall()) {
        stop_if(cancelled);
        QString project_language = citation.value(QStringLiteral("project_language")).toString();
        // A project without a language of its own cites in the source's language; if that is empty
        // too, "en" is the fallback handed to the normaliser.
        if (project_language.isEmpty())
            project_language = source->value(QStringLiteral("language")).toString();
        const QString citation_language = normalize_citation_language(project_language, QStringLiteral("en"));
        // Each citation gets its own copy of the record, because the language and title
        // translation set below depend on its project and must not carry over to the next
        // citation.
        Json record = stored;
        record["source_language"] = json::to_utf8(source_language);
        record["citation_language"] = json::to_utf8(citation_language);
        set_title_translation(record, citation.value(QStringLiteral("title_translation")).toString(),
                              citation.value(QStringLiteral("title_translation_language")).toString(),
                              citation_language);
        const QString page = page_of(citation);
        CitationWrite write;
        write.apa7_inline = formats::APA7Engine::format_inline(record, page);
        write.apa7_bibliography = formats::APA7Engine::format_bibliography(record);
        write.mla9_inline = formats::MLA9Engine::format_inline(record, formats::MLA9Engine::Page(page));
        write.mla9_bibliography = formats::MLA9Engine::format_bibliography(record);
        plan.writes[citation.value(QStringLiteral("id")).toLongLong()] = std::move(write);
        // The DOI lookup inside an engine may have been cut short by the same cancellation.
        // Checking right after rendering keeps such a result from going further than the plan,
        // which is then discarded.
        stop_if(cancelled);
        plan.changed_projects.insert(citation.value(QStringLiteral("project_id")).toLongLong());
    }
}

// The project's APA 7 year suffixes as they stand now. Every citation whose stored form no
// longer matches its suffix is rewritten, also one whose source lost its suffix: a lone "2020a"
// must not outlive its "2020b".
void plan_year_suffixes(LoggingConnection& connection, qint64 project_id, UpdatePlan& plan,
                        const CitationUpdater::Cancelled& cancelled)
{
    const auto project =
        connection.execute(QStringLiteral("SELECT project_language FROM projects WHERE id = ?"), {project_id})
            .fetchone();
    const QString language = project ? project->value(0).toString() : QStringLiteral("en");
    const std::vector<Json> sources = BibliographyGenerator::_collect_sources(project_id, language);
    const QHash<qint64, QString> suffixes = BibliographyGenerator::_build_year_suffixes(sources);
    // Pointers into `sources`, which is const and outlives this map, so they stay valid through
    // the loop below. A record without an integer id is left out, and its citations are then
    // skipped.
    QHash<qint64, const Json*> by_id;
    for (const Json& record : sources) {
        const auto id = record.find("id");
        if (id != record.end() && id->is_number_integer())
            by_id.insert(id->get<qint64>(), &record);
    }

    Cursor citations = connection.execute(
        QStringLiteral("SELECT c.id AS id, c.page_number AS page_number, c.page_locator AS page_locator, "
                       "c.apa7_inline AS apa7_inline, c.apa7_bibliography AS apa7_bibliography, "
                       "ps.source_id AS source_id FROM citations c "
                       "JOIN project_sources ps ON ps.id = c.project_source_id WHERE ps.project_id = ? ORDER BY c.id"),
        {project_id});
    for (const Row& citation : citations.fetchall()) {
        stop_if(cancelled);
        const qint64 source_id = citation.value(QStringLiteral("source_id")).toLongLong();
        const Json* record = by_id.value(source_id, nullptr);
        if (!record)
            continue;
        const qint64 citation_id = citation.value(QStringLiteral("id")).toLongLong();
        const QString suffix = suffixes.value(source_id);
        const auto planned = plan.writes.find(citation_id);
        // A re-rendered citation without a suffix already has its final APA 7 forms.
        if (suffix.isEmpty() && planned != plan.writes.end())
            continue;
        const QString page = page_of(citation);
        const QString inline_text = formats::APA7Engine::format_inline(*record, page, suffix);
        const QString bibliography = formats::APA7Engine::format_bibliography(*record, suffix);
        // plan_source rendered without a suffix because it sees one source at a time. If source 3
        // has the suffix "a", the APA 7 texts planned for its citations are replaced here by those
        // with the suffix, and the MLA 9 texts in the same entry stay.
        if (planned != plan.writes.end()) {
            planned->second.apa7_inline = inline_text;
            planned->second.apa7_bibliography = bibliography;
            continue;
        }
        // Only a citation without a suffix is compared with its stored texts. If it still reads
        // 2020a while the source now renders as 2020, the texts differ and it is rewritten; if
        // both match, it is left alone and its updated_at does not move.
        if (suffix.isEmpty() && citation.value(QStringLiteral("apa7_inline")).toString() == inline_text
            && citation.value(QStringLiteral("apa7_bibliography")).toString() == bibliography)
            continue;
        plan.writes[citation_id] = CitationWrite{inline_text, bibliography, std::nullopt, std::nullopt};
    }
}

void apply_plan(LoggingConnection& connection, qint64 target_id, const UpdatePlan& plan,
                const CitationUpdater::Cancelled& cancelled)
{
    const SavepointName savepoint = SavepointName::make(QStringLiteral("citation_update"), target_id);
    connection.savepoint(savepoint);
    try {
        // There is no cancellation check inside this loop: the texts are ready, so it consists of
        // updates alone. A request arriving meanwhile is noticed at the next stop_if, and the
        // savepoint undoes the rows.
        for (const auto& [citation_id, write] : plan.writes) {
            if (write.mla9_inline) {
                connection.execute(QStringLiteral("UPDATE citations SET apa7_inline = ?, apa7_bibliography = ?, "
                                                  "mla9_inline = ?, mla9_bibliography = ?, "
                                                  "updated_at = CURRENT_TIMESTAMP WHERE id = ?"),
                                   {write.apa7_inline, write.apa7_bibliography, *write.mla9_inline,
                                    write.mla9_bibliography.value_or(QString()), citation_id});
            } else {
                connection.execute(QStringLiteral("UPDATE citations SET apa7_inline = ?, apa7_bibliography = ?, "
                                                  "updated_at = CURRENT_TIMESTAMP WHERE id = ?"),
                                   {write.apa7_inline, write.apa7_bibliography, citation_id});
            }
        }
        // Chicago and IEEE forms are not in the plan. The resolver redoes them project by project,
        // after the updates above and before the savepoint is released, so an exception in one
        // project undoes the earlier ones as well.
        for (const qint64 project_id : plan.changed_projects) {
            stop_if(cancelled);
            ProjectCitationResolver::resolve_project(project_id, DatabaseManager::connect(), false);
        }
        stop_if(cancelled);
        connection.release_savepoint(savepoint);
    } catch (...) {
        // Rolling back to a savepoint undoes the changes but leaves the savepoint on the stack, so
        // it has to be released as well. A failure here is only logged, so that the exception that
        // ended the update is the one rethrown.
        try {
            connection.rollback_to_savepoint(savepoint);
            connection.release_savepoint(savepoint);
        } catch (const std::exception& e) {
            citation_updater_log.exception(LogLevel::Error, QStringLiteral("Could not undo an interrupted citation update"), e);
        }
        throw;
    }
    connection.commit();
}

std::set<qint64> run_update(qint64 target_id, const std::vector<qint64>& source_ids, std::set<qint64> always,
                            const CitationUpdater::Cancelled& cancelled)
{
    const auto connection = DatabaseManager::connect();
    UpdatePlan plan;
    for (const qint64 source_id : source_ids) {
        stop_if(cancelled);
        plan_source(*connection, source_id, plan, cancelled);
    }
    // This pass needs every source planned first: the projects come from plan_source, and suffixed
    // texts must replace the ones it planned, not be overwritten by them. It adds to plan.writes
    // only, so the set being walked does not change.
    for (const qint64 project_id : plan.changed_projects) {
        stop_if(cancelled);
        plan_year_suffixes(*connection, project_id, plan, cancelled);
    }
    stop_if(cancelled);
    if (target_id > 0)
        apply_plan(*connection, target_id, plan, cancelled);
    // Projects named in `always` are reported even if no citation changed, so listeners hear of
    // them; a project with sources but no citations would otherwise be missing.
    std::set<qint64> changed = plan.changed_projects;
    changed.insert(always.begin(), always.end());
    return changed;
}

QString error_message(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return error->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

CitationUpdateCancelled::CitationUpdateCancelled() : Error(QStringLiteral("Citation update cancelled."))
{
}

QString to_string(CitationUpdateThread::Mode mode)
{
    return mode == CitationUpdateThread::Mode::Source ? QStringLiteral("source") : QStringLiteral("project");
}

// ---- requests ------------------------------------------------------------------------------

CitationUpdater& CitationUpdater::instance()
{
    static CitationUpdater updater;
    return updater;
}

CitationUpdater::CitationUpdater() = default;

CitationUpdater::~CitationUpdater()
{
    // No thread may outlive the object that holds it.
    shutdown_workers();
    // The threads have no QObject parent, so this list owns them. What is left are those that have
    // ended but whose queued finished handler has not yet run to remove them.
    qDeleteAll(_running);
}

void CitationUpdater::queue_source_update(qint64 source_id, QObject*)
{
    start(CitationUpdateThread::Mode::Source, source_id);
}

void CitationUpdater::queue_project_update(qint64 project_id, QObject*)
{
    start(CitationUpdateThread::Mode::Project, project_id);
}

void CitationUpdater::start(CitationUpdateThread::Mode mode, qint64 target_id)
{
    Q_EMIT update_started(I18n::instance().t(QStringLiteral("updating_citations")));
    auto* thread = new CitationUpdateThread(mode, target_id, this);
    connect(thread, &CitationUpdateThread::succeeded, this, &CitationUpdater::on_succeeded, Qt::QueuedConnection);
    connect(thread, &CitationUpdateThread::failed, this, &CitationUpdater::on_failed, Qt::QueuedConnection);
    // Naming `this` as context makes the lambda run on the updater's thread, so _running needs no
    // lock. The thread is deleted only after finished, since destroying a QThread that still runs
    // is fatal.
    connect(thread, &QThread::finished, this, [this, thread] {
        _running.removeOne(thread);
        thread->deleteLater();
    });
    _running.append(thread);
    thread->start();
}

bool CitationUpdater::shutdown_workers(std::optional<int> deadline_ms)
{
    // Negative deadlines are raised to 0, because QDeadlineTimer would take -1 as no limit at all.
    const QDeadlineTimer deadline = deadline_ms ? QDeadlineTimer(std::max(0, *deadline_ms))
                                                : QDeadlineTimer(QDeadlineTimer::Forever);
    const QList<CitationUpdateThread*> threads = _running;
    for (CitationUpdateThread* thread : threads)
        thread->requestInterruption();
    bool all_stopped = true;
    for (CitationUpdateThread* thread : threads) {
        // The deadline is a fixed point in time. With 2000 ms and a first thread that takes 1500,
        // the others have 500 left together; once it has passed, the loop merely learns which
        // threads are still running.
        if (thread->isRunning() && !thread->wait(deadline))
            all_stopped = false;
    }
    return all_stopped;
}

QList<QThread*> CitationUpdater::running_threads() const
{
    QList<QThread*> running;
    for (CitationUpdateThread* thread : _running) {
        if (thread->isRunning())
            running.append(thread);
    }
    return running;
}

void CitationUpdater::on_succeeded(const QList<qint64>& project_ids)
{
    // An empty list is still a success: no project is announced, but update_finished follows all
    // the same.
    for (const qint64 project_id : project_ids) {
        Q_EMIT citations_updated(project_id);
        Q_EMIT bibliography_refresh_requested(project_id);
    }
    Q_EMIT update_finished(I18n::instance().t(QStringLiteral("citations_updated")));
}

void CitationUpdater::on_failed(const QString& message)
{
    citation_updater_log.error(QStringLiteral("Citation update failed: %1")
                     .arg(message.isEmpty() ? QStringLiteral("Unknown error") : message));
    Q_EMIT update_failed(message.isEmpty() ? I18n::instance().t(QStringLiteral("unable_to_update_citations"))
                                           : message);
}

std::set<qint64> CitationUpdater::update_citations_for_source(qint64 source_id, const Cancelled& cancelled)
{
    stop_if(cancelled);
    return run_update(source_id, {source_id}, {}, cancelled);
}

std::set<qint64> CitationUpdater::update_all_citations_for_project(qint64 project_id, const Cancelled& cancelled)
{
    stop_if(cancelled);
    const auto connection = DatabaseManager::connect();
    std::vector<qint64> source_ids;
    for (const Row& row :
         connection
             ->execute(QStringLiteral("SELECT DISTINCT source_id FROM project_sources WHERE project_id = ? "
                                      "ORDER BY source_id"),
                       {project_id})
             .fetchall())
        source_ids.push_back(row.value(0).toLongLong());
    return run_update(project_id, source_ids, {project_id}, cancelled);
}

// ---- thread --------------------------------------------------------------------------------

CitationUpdateThread::CitationUpdateThread(Mode mode, qint64 target_id, CitationUpdater* updater)
    : _mode(mode), _target_id(target_id), _updater(updater)
{
}

void CitationUpdateThread::run()
{
    lower_current_thread_priority();
    const CitationUpdater::Cancelled cancelled = [this] { return isInterruptionRequested(); };
    // A DOI completion inside the APA 7 engine stops on the same request.
    const auto lookup_scope = metadata_lookup_cancellation(cancelled);
    try {
        const std::set<qint64> changed = _mode == Mode::Source
                                             ? CitationUpdater::update_citations_for_source(_target_id, cancelled)
                                             : CitationUpdater::update_all_citations_for_project(_target_id, cancelled);
        Q_EMIT succeeded(QList<qint64>(changed.begin(), changed.end()));
    } catch (const CitationUpdateCancelled&) {
        // A cancelled run is not a failure: neither signal is emitted, and only finished tells the
        // updater to drop the thread. The rollback clears whatever is still pending on this
        // thread's connection.
        try {
            DatabaseManager::connect()->rollback();
        } catch (const std::exception& e) {
            citation_updater_log.exception(LogLevel::Warning, QStringLiteral("Could not roll back cancelled citation update"), e);
        }
    } catch (const std::exception& e) {
        citation_updater_log.exception(LogLevel::Error,
                         QStringLiteral("Citation update thread failed for %1 target %2")
                             .arg(to_string(_mode))
                             .arg(_target_id),
                         e);
        Q_EMIT failed(error_message(e));
    } catch (...) {
        citation_updater_log.error(QStringLiteral("Citation update thread failed for %1 target %2")
                         .arg(to_string(_mode))
                         .arg(_target_id));
        Q_EMIT failed(QString());
    }
    // Reached after success, cancellation and failure alike. It has to happen here because the
    // call closes the connection of the thread it is made on.
    try {
        DatabaseManager::close_current_thread();
    } catch (const std::exception& e) {
        citation_updater_log.exception(LogLevel::Warning, QStringLiteral("Could not close the citation update connection"), e);
    }
}

} // namespace velmoran
