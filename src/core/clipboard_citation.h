#pragma once

#include "core/page_detector.h"
#include "core/page_locator.h"
#include "util/json_text.h"

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

// The widget-free half of the clipboard citation assistant: the copy waiting to be stored, the
// background page detection for it, the metadata each style needs, and storing one copy as a
// citation together with the clipboard text of the project's style.
namespace velmoran {

class LoggingConnection;

// One copy waiting to be stored. Immutable once queued; compared by value.
struct PendingCitationCopy {
    QString copied_text;
    int page_index = 0;    // 0-based PDF page where the selection starts, never negative
    qint64 source_id = 0;
    qint64 project_id = 0;
    bool is_paraphrase = false;
    QString source_path;   // the source's stored file path, trimmed; empty when missing
    int last_page_index = 0;  // 0-based PDF page where a selection over several pages ends; else page_index
    // The label printed on last_page_index, when detection found it surely; none for one page.
    std::optional<PageLocator> last_page_label;

    bool operator==(const PendingCitationCopy&) const = default;
};

// The label printed on the page where a passage over several pages ends, as detection finds that
// page's own label (page labels, the profile, the vote, the neighbouring pages) with high
// confidence; none for a passage on one page, or when detection is unsure or fails.
std::optional<PageLocator> detect_last_page_label(PageNumberResolver& resolver, const PendingCitationCopy& pending);

// The signal side of a page detection. It lives on the thread that made it (the GUI thread), so
// `finished`, emitted from the pool worker, arrives there queued. Shared between the running task
// and the assistant, so neither outlives the other's use of it; whichever lets go last, the
// object itself is deleted on its own thread, never on the pool worker that may hold the last
// reference.
class PageDetectionSignals : public QObject {
    Q_OBJECT

public:
    // Made on the thread whose event loop receives `finished` (the GUI thread).
    static std::shared_ptr<PageDetectionSignals> create();

Q_SIGNALS:
    // `resolution` is none and `error` the failure's text when detection raised. `last_page_label`
    // is detect_last_page_label's answer for a passage over several pages.
    void finished(const velmoran::PendingCitationCopy& pending,
                  const std::optional<velmoran::PageNumberResolution>& resolution, const QString& error,
                  const std::optional<velmoran::PageLocator>& last_page_label);

private:
    PageDetectionSignals() = default;
};

// Printed-page detection of one copy on a pool worker: its own MuPDF handle of the source's file,
// the worker's own database connection.
class PageDetectionTask : public QRunnable {
public:
    PageDetectionTask(PendingCitationCopy pending, std::shared_ptr<PageDetectionSignals> signals_object);
    void run() override;

private:
    PendingCitationCopy _pending;
    std::shared_ptr<PageDetectionSignals> _signals;
};

// The `authors` list (a JSON text or a list) has an entry with a first or last name, or the
// `citation_details` object (a JSON text or an object) a corporate author.
bool _source_has_author(const json::Json& source);
// The `year` field when it reads as an integer, else the first four characters of the trimmed
// `publication_date` when they do; none otherwise.
std::optional<qint64> _resolve_source_year(const json::Json& source);
// IEEE and both Chicago styles need an author or a title; APA 7, MLA 9 (and any code that
// normalises to APA 7) need that and a year.
bool _has_required_metadata(const json::Json& source, const QString& style_code);

// What storing a copy came to.
struct StoredCitationCopy {
    enum class Outcome {
        Stored,              // committed; the clipboard texts below belong to it
        MetadataIncomplete,  // source, project or link missing, or metadata too thin: nothing stored
    };
    Outcome outcome = Outcome::MetadataIncomplete;
    qint64 citation_id = 0;
    QString style_code;        // the project's style, normalised
    QString active_citation;   // the stored in-text form (the note for notes-bibliography)
    QString active_marker;     // the note marker for notes-bibliography, else the citation
    QString clipboard_text;
    QString clipboard_html;    // empty when the clipboard takes plain text only
};

// Stores one copy as a citation of its project on `connection`, in one transaction: the row with
// its APA 7 and MLA 9 forms, the project's bibliography stamp cleared, the project's Chicago and
// IEEE columns re-rendered; then the clipboard texts of the project's style are made and the
// transaction committed. `page` is the printed page (an int, a label text, or none). Nothing is
// written when the gate stops the copy. Any failure rolls the transaction back and is raised.
StoredCitationCopy store_citation_copy(const std::shared_ptr<LoggingConnection>& connection,
                                       const PendingCitationCopy& pending, const LocatorInput& page);

// The one worker that writes citations for the interface, with a connection of its own: copies
// stored and citations deleted are committed there one after another, in the order they were
// handed over, so one change's renumbering never meets another's half done, and the GUI thread
// never waits for a pass over a large project.
namespace citation_store {

// The step that applies a job's outcome on the GUI thread.
using Answer = std::function<void()>;
// Runs on the worker with the worker's connection; returns its answer (or none).
using Job = std::function<Answer(const std::shared_ptr<LoggingConnection>& connection)>;

// Queues `job` behind every job handed over before it, then runs its answer on the GUI thread
// while `receiver` exists. The job runs even when the receiver is gone by then, so what a user
// did is written all the same; the worker is on the shutdown list as "citation store", so the
// exit waits for it within the usual budget. A job should catch its own failures and answer
// with them: one that raises is logged and answers nothing. GUI thread only.
void submit(QObject* receiver, Job job);

} // namespace citation_store

} // namespace velmoran
