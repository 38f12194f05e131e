/*
 * Turns a copied passage into a stored citation and the text for the clipboard. PageDetectionTask
 * finds the printed page labels in the background and reports them by signal. store_citation_copy
 * is given the page, checks the metadata gate, inserts the row, lets the resolver complete the
 * forms that depend on the project, and reads them back to build the clipboard text. The
 * citation_store queue runs jobs one after another on a background thread and posts their answers
 * to the application's thread. The gate and the renderers work on one JSON record made from the
 * source, project and link rows.
 */
#include "core/clipboard_citation.h"

#include "core/citation_resolver.h"
#include "core/citation_styles.h"
#include "core/citation_text.h"
#include "core/error_handler.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/manager_support.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "formats/apa7.h"
#include "formats/chicago18.h"
#include "formats/mla9.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QPointer>

#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace velmoran {

namespace {

const Logger clipboard_citation_log(QStringLiteral("core.clipboard_citation"));

using json::Json;
using manager_support::variant_to_json;

const QString SOURCE_QUERY = QStringLiteral(
    "SELECT id, file_path, source_type, title, authors, year, publication_date, doi, journal, volume, issue, "
    "pages, publisher, publisher_location, url, accessed_date, edition, thesis_type, editor, citation_details, "
    "language, ocr_processed, ocr_required, unreadable, unreadable_error FROM sources WHERE id = ?");
const QString PROJECT_QUERY = QStringLiteral(
    "SELECT id, name, description, citation_format, project_language, bibliography_last_generated, created_at, "
    "updated_at FROM projects WHERE id = ?");
const QString LINK_QUERY = QStringLiteral(
    "SELECT id, title_translation, title_translation_language FROM project_sources "
    "WHERE project_id = ? AND source_id = ?");
// The Chicago and IEEE columns are not filled here; STORED_FORMS_QUERY reads them back after the
// resolver has run.
const QString INSERT_CITATION = QStringLiteral(
    "INSERT INTO citations (project_source_id, copied_text, page_number, page_locator, is_paraphrase, "
    "apa7_inline, apa7_bibliography, mla9_inline, mla9_bibliography) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
const QString STORED_FORMS_QUERY = QStringLiteral(
    "SELECT apa7_inline, mla9_inline, chicago18ad_inline, chicago18nb_note_number, chicago18nb_note_form, "
    "chicago18nb_note, ieee_inline FROM citations WHERE id = ?");

const QString NOTES_BIBLIOGRAPHY = QStringLiteral("CHICAGO18NB");

// Absent keys, nulls and non-string values all read as an empty string, so the checks below need
// only test for emptiness after stripping.
QString json_string(const Json& record, const char* key)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return {};
    return json::to_qstring(it->get<std::string>());
}

// A JSON text parsed, or a value that already is JSON; null for text that is not valid JSON.
Json structured(const Json& value)
{
    if (!value.is_string())
        return value;
    try {
        return json::parse(QByteArray::fromStdString(value.get<std::string>()));
    } catch (const Error&) {
        return nullptr;
    }
}

QVariant to_variant(const Json& value)
{
    if (value.is_number_integer())
        return QVariant(static_cast<qint64>(value.get<std::int64_t>()));
    if (value.is_number_unsigned())
        return QVariant(static_cast<qint64>(value.get<std::uint64_t>()));
    if (value.is_number_float())
        return QVariant(value.get<double>());
    if (value.is_string())
        return QVariant(json::to_qstring(value.get<std::string>()));
    if (value.is_boolean())
        return QVariant(value.get<bool>());
    return {};
}

Json row_to_json(const Row& row)
{
    Json record = Json::object();
    const QStringList& columns = row.columns();
    for (int i = 0; i < row.size(); ++i)
        record[json::to_utf8(columns[i])] = variant_to_json(row.value(i));
    return record;
}

// The source as the engines read it for this project: its row plus the project's citation
// language, the source's language and the link's title translation.
Json project_source_record(const Row& source, const Row& project, const Row& link)
{
    Json record = row_to_json(source);
    const QString source_language = source.value(QStringLiteral("language")).toString();
    QString project_language = project.value(QStringLiteral("project_language")).toString();
    // A project language of only blanks counts as unset, and the source's language stands in for
    // it; "en" is the fallback handed to the normaliser after that.
    if (text::strip(project_language).isEmpty())
        project_language = source_language;
    const QString citation_language = normalize_citation_language(project_language, QStringLiteral("en"));
    record["citation_language"] = json::to_utf8(citation_language);
    record["source_language"] = json::to_utf8(normalize_citation_language(source_language, QStringLiteral("en")));
    set_title_translation(record, link.value(QStringLiteral("title_translation")).toString(),
                          link.value(QStringLiteral("title_translation_language")).toString(), citation_language);
    return record;
}

std::optional<Row> fetch_one(LoggingConnection& connection, const QString& sql, const QVariantList& parameters)
{
    return connection.execute(sql, parameters).fetchone();
}

} // namespace

// ---- Background detection --------------------------------------------------------------------

std::shared_ptr<PageDetectionSignals> PageDetectionSignals::create()
{
    // deleteLater is safe from any thread: the deletion is posted to the object's own thread.
    return std::shared_ptr<PageDetectionSignals>(new PageDetectionSignals,
                                                 [](PageDetectionSignals* object) { object->deleteLater(); });
}

PageDetectionTask::PageDetectionTask(PendingCitationCopy pending, std::shared_ptr<PageDetectionSignals> signals_object)
    : _pending(std::move(pending)), _signals(std::move(signals_object))
{
    // The thread pool deletes the task after run(). The signals object is held by shared pointer,
    // so a holder elsewhere can keep it beyond the task.
    setAutoDelete(true);
}

std::optional<PageLocator> detect_last_page_label(PageNumberResolver& resolver, const PendingCitationCopy& pending)
{
    if (pending.last_page_index <= pending.page_index)
        return std::nullopt;
    // Caught here and not in run(), so that trouble with the last page does not cost the first
    // page's resolution.
    try {
        const PageNumberResolution last = resolver.resolve(pending.last_page_index);
        // A label below high confidence is treated as not found, which makes store_citation_copy
        // count on from the first page's label instead.
        return last.is_high_confidence() ? last.locator() : std::nullopt;
    } catch (const std::exception& e) {
        // The range is then counted on from the first page's label.
        clipboard_citation_log.exception(LogLevel::Warning, QStringLiteral("The last page of a passage could not be detected."), e);
        return std::nullopt;
    }
}

void PageDetectionTask::run()
{
    std::optional<PageNumberResolution> resolution;
    std::optional<PageLocator> last_page_label;
    QString error;
    try {
        // One document and one resolver serve both pages, so the document is set up once per task.
        // This happens inside the try, because a failure to open the file must also end in the
        // signal below.
        const DetectionDocument document(_pending.source_path);
        PageNumberResolver resolver(document.get(), _pending.source_id);
        resolution = resolver.resolve(_pending.page_index);
        last_page_label = detect_last_page_label(resolver, _pending);
    } catch (const std::exception& e) {
        clipboard_citation_log.exception(LogLevel::Error, QStringLiteral("Printed-page detection failed in the background worker."), e);
        error = QString::fromUtf8(e.what());
        if (error.isEmpty())
            error = QStringLiteral("Printed-page detection failed.");
    } catch (...) {
        // Whatever it was, the assistant must hear back, or its queue would wait for ever.
        clipboard_citation_log.log(LogLevel::Error, QStringLiteral("Printed-page detection failed in the background worker."));
        error = QStringLiteral("Printed-page detection failed.");
    }
    // The single exit: success, a standard exception and an unknown one all pass here, and the
    // pending copy travels along so that the receiver can tell which request is answered.
    Q_EMIT _signals->finished(_pending, resolution, error, last_page_label);
}

// ---- The metadata gate -----------------------------------------------------------------------

bool _source_has_author(const Json& source)
{
    const Json authors = structured(source.is_object() && source.contains("authors") ? source["authors"] : Json());
    if (authors.is_array()) {
        for (const Json& entry : authors) {
            if (!entry.is_object())
                continue;
            // One non-blank name part is enough. [{"last": "", "first": " "}] does not count as an
            // author, and the corporate author below then decides.
            if (!text::strip(json_string(entry, "last")).isEmpty() || !text::strip(json_string(entry, "first")).isEmpty())
                return true;
        }
    }
    const Json details =
        structured(source.is_object() && source.contains("citation_details") ? source["citation_details"] : Json());
    return details.is_object() && !text::strip(json_string(details, "corporate_author")).isEmpty();
}

std::optional<qint64> _resolve_source_year(const Json& source)
{
    if (!source.is_object())
        return std::nullopt;
    if (source.contains("year")) {
        const QVariant year = to_variant(source["year"]);
        if (year.isValid() && !text::strip(year.toString()).isEmpty()) {
            // A year that does not convert is not final: the publication date gets its turn.
            if (const std::optional<qint64> value = manager_support::to_integer(year))
                return value;
        }
    }
    const QString date = text::strip(json_string(source, "publication_date"));
    if (date.isEmpty())
        return std::nullopt;
    // Takes the leading four characters as the year: "2019-05-03" gives "2019" and so 2019.
    return text::parse_int(text::left(date, 4));
}

bool _has_required_metadata(const Json& source, const QString& style_code)
{
    const bool has_title = !text::strip(json_string(source, "title")).isEmpty();
    const bool has_creator_or_title = has_title || _source_has_author(source);
    const QString style = normalize_style_code(style_code);
    // These three styles accept a title or an author alone. The others also need a year, so an
    // undated source passes under IEEE but is turned away under APA 7.
    if (style == QStringLiteral("IEEE") || style == QStringLiteral("CHICAGO18AD") || style == NOTES_BIBLIOGRAPHY)
        return has_creator_or_title;
    return has_creator_or_title && _resolve_source_year(source).has_value();
}

// ---- Storing a copy ----------------------------------------------------------------------------

StoredCitationCopy store_citation_copy(const std::shared_ptr<LoggingConnection>& connection,
                                       const PendingCitationCopy& pending, const LocatorInput& page)
{
    LoggingConnection& db = *connection;
    StoredCitationCopy result;

    const std::optional<Row> source = fetch_one(db, SOURCE_QUERY, {pending.source_id});
    const std::optional<Row> project = fetch_one(db, PROJECT_QUERY, {pending.project_id});
    const std::optional<Row> link = fetch_one(db, LINK_QUERY, {pending.project_id, pending.source_id});
    // Nothing is written on this path or at the metadata gate below, and `outcome` keeps its
    // initial value. Here style_code has not been set yet; at the gate it has, which lets a caller
    // tell the two apart.
    if (!source || !project || !link)
        return result;

    result.style_code = normalize_style_code(project->value(QStringLiteral("citation_format")).toString());
    const Json record = project_source_record(*source, *project, *link);
    if (!_has_required_metadata(record, result.style_code))
        return result;

    const std::optional<PageLocator> locator = parse_page_locator(page);
    QString locator_text = locator ? locator->value : QString();
    // A passage over several pages is cited by the printed labels of its first and last page. The
    // last page's own label counts: front matter runs into the body, and a plate without a number
    // lies between two numbered pages. Counting on from the first page's label is the fallback
    // when the last page's was not found.
    if (locator && pending.last_page_index > pending.page_index) {
        // Take page index 3 labelled 12 and last index 5. A detected last label is used as it is;
        // without one the first label is shifted by 5 - 3 = 2. If either the shift or the range
        // text gives nothing, the first page's label stands alone.
        const std::optional<PageLocator> last =
            pending.last_page_label ? pending.last_page_label
                                    : shift_page_locator(*locator, pending.last_page_index - pending.page_index);
        if (last)
            if (const std::optional<QString> range = page_range_text(*locator, *last))
                locator_text = *range;
    }
    // The number column keeps the first page even when the locator text is a range, and it stays
    // NULL for a label without a numeric value.
    const std::optional<int> page_number = locator ? locator->numeric_value() : std::nullopt;

    manager_support::guarded_transaction(db, [&] {
        const QString apa7_inline = formats::APA7Engine::format_inline(record, locator_text);
        const QString apa7_bibliography = formats::APA7Engine::format_bibliography(record);
        const QString mla9_inline = formats::MLA9Engine::format_inline(record, formats::MLA9Engine::Page(locator_text));
        const QString mla9_bibliography = formats::MLA9Engine::format_bibliography(record);

        const Cursor inserted = db.execute(
            INSERT_CITATION,
            {link->value(QStringLiteral("id")), pending.copied_text,
             page_number ? QVariant(static_cast<qint64>(*page_number)) : QVariant(),
             locator ? QVariant(locator_text) : QVariant(), pending.is_paraphrase ? 1 : 0, apa7_inline,
             apa7_bibliography, mla9_inline, mla9_bibliography});
        result.citation_id = inserted.lastrowid();

        // Cleared in the same transaction as the insert, so a stored citation and a bibliography
        // still marked as generated cannot be committed side by side.
        db.execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"),
                   {pending.project_id});
        // Only what the new citation changes is rendered again: a full pass grows with the project.
        ProjectCitationResolver::resolve_new_citation(pending.project_id, result.citation_id, connection, false);

        // Has to follow the resolver: the insert filled only the APA 7 and MLA 9 columns, and the
        // active style may need a Chicago note number or an IEEE form.
        const std::optional<Row> stored = fetch_one(db, STORED_FORMS_QUERY, {result.citation_id});
        if (!stored)
            throw Error(QStringLiteral("The stored citation could not be read back."));
        const QVariantMap forms = stored->to_map();
        result.active_citation = ProjectCitationResolver::active_citation_text(forms, result.style_code);
        result.active_marker = ProjectCitationResolver::active_marker(forms, result.style_code);

        const bool notes = result.style_code == NOTES_BIBLIOGRAPHY;
        // A paraphrase puts the citation alone on the clipboard; a quotation puts the passage with
        // its marker. Only the notes style sets clipboard_html; for the others it is not assigned.
        if (pending.is_paraphrase) {
            result.clipboard_text = result.active_citation;
            if (notes) {
                QString form = text::strip(forms.value(QStringLiteral("chicago18nb_note_form")).toString());
                if (form.isEmpty())
                    form = QStringLiteral("full");
                result.clipboard_html = formats::Chicago18NotesBibliographyEngine::format_note(
                    record, locator_text, form, json_string(record, "citation_language"), true);
            }
        } else {
            result.clipboard_text =
                append_inline_citation(pending.copied_text, result.active_marker, result.style_code);
            // The passage is escaped because it is plain text: "a < b" would otherwise be read as
            // markup. The marker is asked for as HTML through the last argument and so goes in
            // unescaped.
            if (notes)
                result.clipboard_html = text::html_escape(text::strip(pending.copied_text))
                                        + ProjectCitationResolver::active_marker(forms, result.style_code, true);
        }

        // Committed before anything is announced: a copy that is not stored is never reported as one.
        db.commit();
    });

    // Set only after the transaction has returned, so an exception inside it cannot leave a result
    // marked as stored.
    result.outcome = StoredCitationCopy::Outcome::Stored;
    return result;
}

// ---- The citation store worker ---------------------------------------------------------------

namespace citation_store {

namespace {

struct StoreQueue {
    struct Request {
        // A QPointer becomes null when its object is destroyed, so a job may wait in the queue
        // longer than its receiver lives.
        QPointer<QObject> receiver;
        Job job;
    };
    std::mutex lock;
    std::deque<Request> waiting;  // guarded by `lock`
    bool draining = false;        // a worker runs; guarded by `lock`
};

// Shared with the worker, which may still drain it while the process winds down.
std::shared_ptr<StoreQueue> store_queue()
{
    static const std::shared_ptr<StoreQueue> queue = std::make_shared<StoreQueue>();
    return queue;
}

void drain(const std::shared_ptr<StoreQueue>& queue)
{
    bool emptied = false;
    error_handler::run_background_thread_body([&] {
        for (;;) {
            StoreQueue::Request request;
            {
                const std::lock_guard guard(queue->lock);
                if (queue->waiting.empty()) {
                    // Cleared under the same lock that found the queue empty. A submit either adds
                    // its job before this check, and the loop takes it, or comes after, sees the
                    // flag down and starts a worker; no job is left between the two.
                    queue->draining = false;
                    emptied = true;
                    break;
                }
                request = std::move(queue->waiting.front());
                queue->waiting.pop_front();
            }
            Answer answer;
            // Caught for each job, so one failed job does not end the worker or hold up the rest.
            // Its answer stays empty and nothing is posted.
            try {
                answer = request.job(DatabaseManager::connect());
            } catch (const std::exception& e) {
                clipboard_citation_log.exception(LogLevel::Error, QStringLiteral("A citation store job failed."), e);
            }
            QCoreApplication* application = QCoreApplication::instance();
            if (!answer || !application)
                continue;
            // The job runs even if the receiver is gone; only the answer is dropped. The pointer
            // is tested in the queued lambda, on the application's thread and just before the
            // call, and not here, where the receiver could vanish after the test.
            QMetaObject::invokeMethod(
                application,
                [receiver = request.receiver, answer = std::move(answer)] {
                    if (receiver)
                        answer();
                },
                Qt::QueuedConnection);
        }
    });
    if (!emptied) {
        // Ended by a failure outside any one job: the next job starts a worker again.
        const std::lock_guard guard(queue->lock);
        queue->draining = false;
    }
    // The next worker is another thread with a connection of its own.
    DatabaseManager::close_current_thread();
}

} // namespace

void submit(QObject* receiver, Job job)
{
    const std::shared_ptr<StoreQueue> queue = store_queue();
    {
        const std::lock_guard guard(queue->lock);
        queue->waiting.push_back({QPointer<QObject>(receiver), std::move(job)});
        if (queue->draining)
            return;
        queue->draining = true;
    }
    // One worker at a time keeps the jobs in the order they came. It is listed for the exit join
    // and asked nothing there: what was handed over is still written, within the join's budget.
    std::shared_ptr<shutdown::Registration> registration = shutdown::register_thread(QStringLiteral("citation store"));
    // The worker holds its own shares of the queue and the registration, since it is detached and
    // may outlive this call. finish() comes last, after drain has closed the thread's connection,
    // so the exit join does not count the worker as done too early.
    std::thread worker([queue, registration] {
        ::pthread_setname_np(::pthread_self(), "citation store");
        drain(queue);
        registration->finish();
    });
    worker.detach();
}

} // namespace citation_store

} // namespace velmoran
