/*
 * Fills the metadata form from a DOI lookup, from the source PDF, or from both. A button handler
 * reads the form on the dialog's thread, packs the values into an operation and passes it to
 * `_start_metadata_autofill`, which runs it on a worker thread. The worker sends back one JSON
 * object with `payload` and `error`; the matching handler merges its parts with
 * `_merge_missing_fields` and writes the outcome with `_apply_metadata_to_form`. The lookup
 * endpoints are shared between threads and sit behind a mutex, while the set of running workers
 * has no lock and belongs to the application's thread.
 */
#include "ui/components/metadata_form_autofill.h"

#include "core/doi_detector.h"
#include "core/i18n.h"
#include "ui/components/metadata_form.h"
#include "ui/components/metadata_form_extraction.h"
#include "util/text.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>

#include <mutex>

// Lets a Json value travel as a signal argument. The worker's result crosses threads in a queued
// call, which needs a metatype that can copy it.
Q_DECLARE_METATYPE(velmoran::json::Json)

namespace velmoran {

namespace {

using metadata_json::value_text;
using metadata_json::option_index;

using json::Json;

// The order is part of the contract: `_apply_metadata_to_form` pairs entry i with entry i of its
// own list of check boxes.
const QStringList AUTOFILL_CONTAINER_FIELDS = {QStringLiteral("volume"), QStringLiteral("issue"), QStringLiteral("pages")};
// Each name is both an input of the form and a key inside `citation_details`. The same list clears
// the inputs and fills them, so a name added here gets both.
const QStringList DETAIL_FIELDS = {QStringLiteral("container_title_short"), QStringLiteral("article_number"),
                                   QStringLiteral("event_date"),           QStringLiteral("event_location"),
                                   QStringLiteral("paper_number"),         QStringLiteral("report_number"),
                                   QStringLiteral("department"),           QStringLiteral("database_name"),
                                   QStringLiteral("last_modified_date")};
// Only these keys can pass from the secondary record to the primary one. Other keys,
// `citation_details` among them, survive a merge only when the primary has them.
const char* const MERGE_KEYS[] = {"title",     "authors",     "year",     "journal", "volume", "issue",
                                  "pages",     "publisher",   "source_type", "language", "doi"};

// The details may be stored as an object or as JSON text holding one. Either way the caller gets
// an object, empty when the key is missing or holds something else, so it can ask for keys without
// checking the type first.
Json details_of(const Json& metadata)
{
    if (!metadata.is_object() || !metadata.contains("citation_details"))
        return Json::object();
    Json details = metadata.at("citation_details");
    if (details.is_string()) {
        // Stored text may not be valid JSON; without the catch one bad record would stop the form
        // from being filled halfway through.
        try {
            details = json::parse(QByteArray::fromStdString(details.get<std::string>()));
        } catch (const std::exception&) {
            return Json::object();
        }
    }
    return details.is_object() ? details : Json::object();
}

// Has no lock, so it must be used from one thread. The removal in `_retain_thread_until_finished`
// keeps to that by running in the thread of `qApp`.
QSet<QThread*>& active_threads()
{
    static QSet<QThread*> threads;
    return threads;
}

// Guards `lookup_endpoints()`, which workers read while the setter may be writing it.
std::mutex& lookup_lock()
{
    static std::mutex lock;
    return lock;
}

// Holds a value only while an override is set; empty means the default lookup.
std::optional<MetadataLookupEndpoints>& lookup_endpoints()
{
    static std::optional<MetadataLookupEndpoints> endpoints;
    return endpoints;
}

// The lock covers only the making of the lookup. `look_up` fetches after this has returned, so a
// slow registry does not hold up the setter or another worker.
MetadataLookup autofill_lookup()
{
    const std::lock_guard guard(lookup_lock());
    if (lookup_endpoints())
        return MetadataLookup(*lookup_endpoints());
    return default_metadata_lookup();
}

// The lookup's record for `doi`, none when it failed: a record without any citation content is
// what the lookup returns when every registry failed.
std::optional<Json> look_up(const QString& doi, const std::function<bool()>& cancelled)
{
    std::optional<MetadataRecord> record = autofill_lookup().fetch_metadata(doi, cancelled);
    if (!record || !metadata_record_has_content(*record))
        return std::nullopt;
    return record;
}

} // namespace

void _set_autofill_lookup_endpoints(const std::optional<MetadataLookupEndpoints>& endpoints)
{
    const std::lock_guard guard(lookup_lock());
    lookup_endpoints() = endpoints;
}

// ---- Worker and its set ------------------------------------------------------------------------

void MetadataAutofillThread::run()
{
    // The result carries both keys on every path: `payload` is an object, and `error` is null
    // exactly when the operation returned normally. The handlers rely on this and test only
    // `error` for failure. No exception may leave `run()`, as that would end the whole process,
    // hence the catch-all at the end.
    Json result = Json::object();
    try {
        Json payload = _operation([this] { return isInterruptionRequested(); });
        result["payload"] = payload.is_object() ? std::move(payload) : Json::object();
        result["error"] = Json();
    } catch (const std::exception& failure) {
        result["payload"] = Json::object();
        result["error"] = failure.what();
    } catch (...) {
        result["payload"] = Json::object();
        result["error"] = "unknown failure";
    }
    // Emitted before the thread's own `finished`. Both reach the dialog through its event queue in
    // that order, so the handler has run before the cleanup forgets the worker and enables the
    // buttons.
    Q_EMIT finished_with_result(result);
}

// Keeps track of a worker independently of the dialog that started it. The worker has no parent,
// so closing the dialog does not destroy a running thread; it is deleted here once it has
// finished. Call this before `start()`, or a quick worker could finish before the connection
// exists.
void _retain_thread_until_finished(QThread* thread)
{
    active_threads().insert(thread);
    QObject::connect(thread, &QThread::finished, qApp, [thread] {
        active_threads().remove(thread);
        // The dialog's cleanup may have asked for the same deletion already; repeated
        // `deleteLater` calls are harmless. This one still happens when the dialog is gone and its
        // connection with it.
        thread->deleteLater();
    });
}

const QSet<QThread*>& _active_metadata_threads()
{
    return active_threads();
}

// Asks every worker to stop first and waits afterwards, so that they wind down side by side. All
// waits share one deadline: with 500 ms and a first worker that takes 300, the second has 200
// left. A worker still running at the end stays in the set.
void shutdown_metadata_form_workers(int timeout_ms)
{
    // Works on a copy of the set, because the second loop removes entries as it goes.
    const QList<QThread*> threads = active_threads().values();
    for (QThread* thread : threads)
        thread->requestInterruption();
    // A negative timeout becomes 0, which means no waiting; QDeadlineTimer would take -1 as no
    // limit at all.
    const QDeadlineTimer deadline(std::max(0, timeout_ms));
    for (QThread* thread : threads) {
        if (thread->isRunning() && !deadline.hasExpired())
            thread->wait(deadline);
        if (thread->isFinished())
            active_threads().remove(thread);
    }
}

// ---- Starting and ending workers ---------------------------------------------------------------

void MetadataFormDialog::_start_metadata_autofill(MetadataAutofillThread::Operation operation,
                                                  void (MetadataFormDialog::*handler)(const Json&))
{
    // The static makes the registration happen once, before the first worker can emit its result.
    static const int registered = qRegisterMetaType<velmoran::json::Json>();
    Q_UNUSED(registered);
    // Save and reset are switched off too, since the result is about to rewrite the form.
    // `_cleanup_metadata_autofill_thread` switches the same four back on, so keep the two lists
    // equal.
    for (QPushButton* button : {_autofill_doi_button, _autofill_system_button, _reset_button, _save_button})
        button->setEnabled(false);
    _set_notice(tr_key("searching"), false);
    // The operation runs on the worker thread and must not touch widgets. The callers therefore
    // capture plain copies of the path and the DOI.
    auto* worker = new MetadataAutofillThread(std::move(operation));
    // With the dialog as context the handler runs in the dialog's thread and is dropped if the
    // dialog is destroyed. The flag covers the time between `done()` and destruction, when a late
    // result must no longer change the form.
    connect(worker, &MetadataAutofillThread::finished_with_result, this, [this, handler](const Json& result) {
        if (!_finishing)
            (this->*handler)(result);
    });
    connect(worker, &QThread::finished, this, [this, worker] { _cleanup_metadata_autofill_thread(worker); });
    _autofill_worker = worker;
    _retain_thread_until_finished(worker);
    worker->start();
}

void MetadataFormDialog::_cleanup_metadata_autofill_thread(QThread* thread)
{
    // A null worker is what allows the next autofill to start, so the pointer is cleared only by
    // the thread it refers to.
    if (_autofill_worker == thread)
        _autofill_worker = nullptr;
    if (!_finishing) {
        for (QPushButton* button : {_autofill_doi_button, _autofill_system_button, _reset_button, _save_button})
            button->setEnabled(true);
    }
    thread->deleteLater();
}

void MetadataFormDialog::done(int result)
{
    // Set before anything else, so that a result already waiting in the event queue is ignored.
    _finishing = true;
    // This only asks the worker to stop and does not wait, so the dialog closes at once. The
    // worker ends on its own, held by the set of active threads.
    if (_autofill_worker && _autofill_worker->isRunning())
        _autofill_worker->requestInterruption();
    if (_translation_thread && _translation_thread->isRunning())
        _translation_thread->requestInterruption();
    QDialog::done(result);
}

// ---- DOI autofill ------------------------------------------------------------------------------

void MetadataFormDialog::_autofill_from_doi()
{
    if (_autofill_worker)
        return;
    const QString file_path = _source_file_path();
    // A DOI in the form wins; the file is searched for one only when the field is blank.
    QString doi = text::strip(line_input(QStringLiteral("doi"))->text());
    if (doi.isEmpty() && !file_path.isEmpty())
        doi = detect_doi(file_path).value_or(QString());
    if (doi.isEmpty()) {
        _set_notice(tr_key("doi_not_detected"), true);
        return;
    }
    _start_metadata_autofill(
        [doi, file_path](const std::function<bool()>& cancelled) {
            Json payload = Json::object();
            payload["doi"] = json::to_utf8(doi);
            const std::optional<Json> record = look_up(doi, cancelled);
            payload["metadata"] = record ? *record : Json();
            // The PDF is read even when the registry had a record, because the handler fills the
            // record's gaps from it.
            payload["system_metadata"] = file_path.isEmpty() ? Json::object() : _extract_metadata_from_file(file_path, cancelled);
            const std::optional<QString> warning = get_last_warning();
            payload["warning"] = warning ? Json(json::to_utf8(*warning)) : Json();
            return payload;
        },
        &MetadataFormDialog::_handle_doi_autofill_finished);
}

void MetadataFormDialog::_handle_doi_autofill_finished(const Json& result)
{
    // A failed operation leaves the form as it was.
    if (!result.value("error", Json()).is_null()) {
        _set_notice(tr_key("doi_lookup_failed_manual_verify"), true);
        return;
    }
    const Json payload = result.value("payload", Json::object());
    const Json doi = payload.value("doi", Json());
    const Json record = payload.value("metadata", Json());
    const Json extracted = payload.value("system_metadata", Json::object());
    if (record.is_object() && !record.empty()) {
        Json metadata = record;
        // The DOI that was looked up replaces whatever the record itself carries. After that the
        // record wins over the PDF for each field it fills.
        metadata["doi"] = doi;
        metadata = _merge_missing_fields(metadata, extracted);
        // Here the record takes the place of the form's values, whereas the guesses further down
        // start from `metadata_values()` and only add to it.
        _apply_metadata_to_form(metadata, true);
        if (_missing_journal_biblio_fields(metadata).isEmpty())
            _set_notice(tr_key("doi_autofill_review_save"), false);
        else
            _set_notice(tr_key("doi_detected_biblio_incomplete"), true);
        return;
    }
    // A valid DOI that no registry could resolve leaves the form to the user: guesses from the
    // PDF would replace what they typed with less reliable values.
    const bool looked_up_valid_doi = !_normalize_doi(json::to_qstring(doi.is_string() ? doi.get<std::string>() : std::string())).isEmpty();
    if (!looked_up_valid_doi && extracted.is_object() && !extracted.empty()) {
        // Guesses fill only what the form lacks, as the PDF autofill's do: what the user typed stays.
        Json metadata = _merge_missing_fields(metadata_values(), extracted);
        // The DOI that was looked up also wins over one the merge may have taken from the PDF.
        metadata["doi"] = doi;
        _apply_metadata_to_form(metadata, true);
        _set_notice(tr_key("doi_lookup_failed_autofilled"), true);
        return;
    }
    const QString warning = text::strip(value_text(payload, "warning"));
    // The warning is shown only when the looked-up text was no valid DOI; a valid one that could
    // not be resolved gets the request to check by hand.
    _set_notice(!looked_up_valid_doi && !warning.isEmpty() ? warning : tr_key("doi_lookup_failed_manual_verify"), true);
}

// ---- PDF autofill ------------------------------------------------------------------------------

Json MetadataFormDialog::_extract_metadata_from_file(const QString& file_path, const std::function<bool()>& cancelled)
{
    return extract_pdf_metadata(file_path, cancelled);
}

// Reads the PDF first, because a DOI found in it takes precedence over `doi_hint`, the one from
// the form. `doi_metadata` stays an empty object when there is no candidate or the lookup gave
// nothing. Cancelled before the read, it returns an empty payload, which the handler treats as too
// little metadata.
Json MetadataFormDialog::_collect_system_autofill_payload(const QString& file_path, const QString& doi_hint,
                                                          const std::function<bool()>& cancelled)
{
    Json payload = Json::object();
    if (cancelled && cancelled())
        return payload;
    const Json extracted = _extract_metadata_from_file(file_path, cancelled);
    payload["extracted"] = extracted;
    payload["doi_metadata"] = Json::object();
    QString candidate = text::strip(value_text(extracted, "doi"));
    if (candidate.isEmpty())
        candidate = doi_hint;
    // Asked again here because reading the PDF can take long, and a cancelled run should not start
    // a lookup.
    if (!candidate.isEmpty() && !(cancelled && cancelled())) {
        if (std::optional<Json> record = look_up(candidate, cancelled)) {
            (*record)["doi"] = json::to_utf8(candidate);
            payload["doi_metadata"] = *record;
        }
    }
    return payload;
}

void MetadataFormDialog::_autofill_from_system()
{
    if (_autofill_worker)
        return;
    const QString file_path = _source_file_path();
    if (file_path.isEmpty()) {
        _set_notice(tr_key("source_file_path_not_found"), true);
        return;
    }
    const QString hint = text::strip(line_input(QStringLiteral("doi"))->text());
    _start_metadata_autofill(
        [file_path, hint](const std::function<bool()>& cancelled) {
            return _collect_system_autofill_payload(file_path, hint, cancelled);
        },
        &MetadataFormDialog::_handle_system_autofill_finished);
}

void MetadataFormDialog::_handle_system_autofill_finished(const Json& result)
{
    const Json payload = result.value("payload", Json::object());
    const Json extracted = payload.value("extracted", Json::object());
    if (!result.value("error", Json()).is_null() || !extracted.is_object() || extracted.empty()) {
        _set_notice(tr_key("system_autofill_not_enough_metadata"), true);
        return;
    }
    const Json record = payload.value("doi_metadata", Json::object());
    // Two merges give three ranks: the form first, then the registry record, then the PDF's
    // guesses. With year 2019 in the form, year 2020 and volume 5 in the record, and volume 7 and
    // pages 1-9 from the PDF, the result is 2019, volume 5, pages 1-9.
    const Json detected = record.is_object() && !record.empty() ? _merge_missing_fields(record, extracted) : extracted;
    const Json merged = _merge_missing_fields(metadata_values(), detected);
    _apply_metadata_to_form(merged, true);
    if (_missing_journal_biblio_fields(merged).isEmpty())
        _set_notice(tr_key("system_autofill_review_save"), false);
    else
        _set_notice(tr_key("system_autofill_verify_volume_issue_pages"), true);
}

// ---- Merging and checking ----------------------------------------------------------------------

Json MetadataFormDialog::_merge_missing_fields(const Json& primary, const Json& secondary)
{
    // Begins as a full copy of the primary, so nothing it holds is lost or overwritten; only blank
    // or missing MERGE_KEYS are filled.
    Json result = primary.is_object() ? primary : Json::object();
    if (!secondary.is_object() || secondary.empty())
        return result;
    for (const char* key : MERGE_KEYS) {
        const Json theirs = secondary.value(key, Json());
        // Authors are a list, so emptiness is judged by its type and not by its text. The list is
        // taken whole or not at all: one author in the primary is never extended with those of the
        // secondary.
        if (qstrcmp(key, "authors") == 0) {
            const Json ours = result.value(key, Json());
            const bool ours_empty = ours.is_null() || (ours.is_array() && ours.empty());
            const bool theirs_empty = theirs.is_null() || (theirs.is_array() && theirs.empty());
            if (ours_empty && !theirs_empty)
                result[key] = theirs;
            continue;
        }
        // Text of nothing but spaces counts as blank on both sides. The value is then taken over
        // as it stands, not trimmed.
        if (text::strip(value_text(result, key)).isEmpty() && !text::strip(value_text(secondary, key)).isEmpty())
            result[key] = theirs;
    }
    return result;
}

QStringList MetadataFormDialog::_missing_journal_biblio_fields(const Json& metadata) const
{
    // A record without a type is judged by the type the form shows, which is why the handlers call
    // this after filling the form. Types other than journal have nothing to miss and give an empty
    // list. For a journal with volume 12, a blank issue and pages 1-9 the answer is just `issue`.
    QString type = text::strip(text::lower(value_text(metadata, "source_type")));
    if (type.isEmpty())
        type = current_source_type();
    if (type != QLatin1String("journal"))
        return {};
    QStringList missing;
    for (const QString& field : AUTOFILL_CONTAINER_FIELDS) {
        if (text::strip(value_text(metadata, json::to_utf8(field).c_str())).isEmpty())
            missing.append(field);
    }
    return missing;
}

// ---- Filling the form --------------------------------------------------------------------------

void MetadataFormDialog::_apply_metadata_to_form(const Json& metadata, bool clear_existing)
{
    // Clearing first keeps old values from mixing with the new ones, because the code below skips
    // blank values and would leave earlier text in place. `option_index` gives a negative number
    // for an unknown option; `std::max` turns that into the first entry.
    if (clear_existing) {
        _authors->set_authors({});
        for (const char* name : {"year", "publication_date", "title", "journal", "volume", "issue", "pages", "doi",
                                 "publisher", "publisher_location", "edition", "editor", "url", "accessed_date",
                                 "corporate_author", "title_short"})
            line_input(QString::fromLatin1(name))->clear();
        for (const QString& name : DETAIL_FIELDS)
            line_input(name)->clear();
        _editors->set_authors({});
        _translators->set_authors({});
        _publication_status_menu->setCurrentIndex(std::max(0, option_index(PUBLICATION_STATUS_OPTIONS, QStringLiteral("published"))));
        _conference_kind_menu->setCurrentIndex(std::max(0, option_index(CONFERENCE_KIND_OPTIONS, QStringLiteral("proceedings"))));
        _thesis_type_menu->setCurrentIndex(0);
        _language_menu->setCurrentIndex(std::max(0, option_index(LANGUAGE_OPTIONS, QStringLiteral("en"))));
        _select_source_type(std::max(0, option_index(SOURCE_TYPE_OPTIONS, QStringLiteral("journal"))), true);
        for (QCheckBox* box : {_volume_box, _issue_box, _pages_box}) {
            // Keeps whatever listens to the boxes from reacting while the form is only half reset.
            const QSignalBlocker blocker(box);
            box->setChecked(false);
        }
    }

    const QString type = text::strip(text::lower(value_text(metadata, "source_type")));
    if (!type.isEmpty()) {
        // A type the form does not know becomes journal, while a blank one leaves the current
        // choice alone.
        const int index = option_index(SOURCE_TYPE_OPTIONS, type);
        _select_source_type(index >= 0 ? index : std::max(0, option_index(SOURCE_TYPE_OPTIONS, QStringLiteral("journal"))),
                            true);
    }
    _update_visible_fields();

    // A present but empty list clears the authors; a missing key leaves them as they are.
    if (metadata.contains("authors"))
        _authors->set_authors(_authors_from_metadata(metadata.at("authors")));
    const QString year = value_text(metadata, "year");
    if (!year.isEmpty())
        line_input(QStringLiteral("year"))->setText(year);
    const QString date = text::strip(value_text(metadata, "publication_date"));
    if (!date.isEmpty())
        line_input(QStringLiteral("publication_date"))->setText(date);
    for (const char* name : {"title", "journal", "doi", "publisher", "publisher_location", "edition", "editor", "url",
                             "accessed_date"}) {
        const QString value = value_text(metadata, name);
        if (!value.isEmpty())
            line_input(QString::fromLatin1(name))->setText(value);
    }
    const QList<QCheckBox*> boxes{_volume_box, _issue_box, _pages_box};
    for (qsizetype i = 0; i < AUTOFILL_CONTAINER_FIELDS.size(); ++i) {
        const QString value = value_text(metadata, json::to_utf8(AUTOFILL_CONTAINER_FIELDS[i]).c_str());
        if (value.isEmpty())
            continue;
        line_input(AUTOFILL_CONTAINER_FIELDS[i])->setText(value);
        // A value that was found also ticks its box, so the box matches the input filled just
        // before.
        boxes[i]->setChecked(true);
    }

    const Json details = details_of(metadata);
    for (const char* name : {"corporate_author", "title_short"}) {
        const QString value = value_text(details, name);
        if (!value.isEmpty())
            line_input(QString::fromLatin1(name))->setText(value);
    }
    if (details.contains("editors"))
        _editors->set_authors(_authors_from_metadata(details.at("editors")));
    if (details.contains("translators"))
        _translators->set_authors(_authors_from_metadata(details.at("translators")));
    for (const QString& name : DETAIL_FIELDS) {
        const QString value = value_text(details, json::to_utf8(name).c_str());
        if (!value.isEmpty())
            line_input(name)->setText(value);
    }
    // Unlike the text inputs, this menu and the next are set on every call: without a stored value
    // they return to their defaults even when `clear_existing` is false.
    const QString status = value_text(details, "publication_status");
    _publication_status_menu->setCurrentIndex(std::max(
        0, option_index(PUBLICATION_STATUS_OPTIONS, status.isEmpty() ? QStringLiteral("published") : status)));
    const QString kind = value_text(details, "conference_kind");
    _conference_kind_menu->setCurrentIndex(
        std::max(0, option_index(CONFERENCE_KIND_OPTIONS, kind.isEmpty() ? QStringLiteral("proceedings") : kind)));

    const QString thesis_type = value_text(metadata, "thesis_type");
    // `indexOf` gives -1 for an unknown type, which selects the first entry. The explicit `int` is
    // needed because the two arguments differ in type.
    if (!thesis_type.isEmpty())
        _thesis_type_menu->setCurrentIndex(std::max<int>(0, THESIS_TYPE_OPTIONS.indexOf(thesis_type)));
    const QString language = text::strip(text::lower(value_text(metadata, "language")));
    if (!language.isEmpty()) {
        _language_menu->setCurrentIndex(
            std::max(0, option_index(LANGUAGE_OPTIONS, option_index(LANGUAGE_OPTIONS, language) >= 0 ? language
                                                                                                     : QStringLiteral("en"))));
    }
    _update_translation_row_visibility();
}

void MetadataFormDialog::_reset_form_values()
{
    // Clearing matters here: a field filled since the snapshot but absent from it would otherwise
    // keep its value.
    _apply_metadata_to_form(_initial_snapshot, true);
    _restore_default_notice();
}

// ---- Button row --------------------------------------------------------------------------------

void MetadataFormDialog::_update_autofill_layout()
{
    if (!_autofill_grid)
        return;
    const int spacing = _autofill_grid->horizontalSpacing();
    // Stacks the buttons once their preferred widths no longer fit side by side. With hints of
    // 180, 160 and 90 and a spacing of 8 they need 446: a dialog 500 wide offers 452 and keeps one
    // line, one 480 wide offers 432 and stacks them.
    const int needed = _autofill_doi_button->sizeHint().width() + _autofill_system_button->sizeHint().width()
                       + _reset_button->sizeHint().width() + 2 * spacing;
    const int available = std::max(320, width() - 48);
    const bool stacked = needed > available;
    // Resizing calls this continually, so the grid is rebuilt only when the arrangement changes.
    if (_autofill_stacked == stacked)
        return;
    for (QPushButton* button : {_autofill_doi_button, _autofill_system_button, _reset_button})
        _autofill_grid->removeWidget(button);
    // Stretch factors belong to the grid and outlive the removed buttons, so all four columns used
    // by either arrangement are reset.
    for (int column = 0; column < 4; ++column)
        _autofill_grid->setColumnStretch(column, 0);
    if (stacked) {
        _autofill_doi_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _autofill_system_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _autofill_grid->addWidget(_autofill_doi_button, 0, 0, 1, 2);
        _autofill_grid->addWidget(_autofill_system_button, 1, 0, 1, 2);
        _autofill_grid->addWidget(_reset_button, 2, 1, Qt::AlignRight);
        _autofill_grid->setColumnStretch(0, 1);
        _autofill_grid->setColumnStretch(1, 1);
    } else {
        _autofill_doi_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        _autofill_system_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        _autofill_grid->addWidget(_autofill_doi_button, 0, 0);
        _autofill_grid->addWidget(_autofill_system_button, 0, 1);
        _autofill_grid->addWidget(_reset_button, 0, 3);
        // The empty third column takes the spare width and pushes the reset button to the right
        // edge.
        _autofill_grid->setColumnStretch(2, 1);
    }
    _autofill_stacked = stacked;
    _autofill_grid->invalidate();
}

void MetadataFormDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    _update_autofill_layout();
    // Runs after the buttons are arranged, since stacking them changes the height needed. A change
    // of height alone skips it, so a new height it may cause cannot call it again.
    if (event->size().width() != event->oldSize().width())
        _fit_minimum_height();
}

} // namespace velmoran
