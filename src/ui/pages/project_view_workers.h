#pragma once

#include "core/library_manager.h"
#include "core/search_engine.h"
#include "ui/components/source_card.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <optional>
#include <vector>

namespace velmoran {

// A search's results as the panel lists them: shared with the search thread rather than copied,
// and grouped by source there, since a frequent word gives a million of them. Records are made
// only for the rows shown.
struct ExactSearchResultList {
    ExactSearchHitsPtr hits;
    // Positions in `hits`: the sources in the order of their first result, each source's results
    // in their order.
    std::shared_ptr<const std::vector<quint32>> display_order;

    // Groups `hits` by source; costs in proportion to their number, so it runs off the GUI thread
    // for the results of a search.
    static ExactSearchResultList grouped(ExactSearchHitsPtr hits);

    size_t size() const { return display_order ? display_order->size() : 0; }
    bool empty() const { return size() == 0; }
    // The record at position `k` of the listing.
    ExactSearchResult at(size_t k) const { return hits->at((*display_order)[k]); }
    // The best result (the first of the search's own order).
    ExactSearchResult front() const { return hits->at(0); }
    void clear() { *this = {}; }
};

// Indexes one project link on its own database connection. Ends with exactly one
// indexing_finished, whatever happened; its cancel request is the thread's interruption.
class SourceIndexThread : public QThread {
    Q_OBJECT

public:
    SourceIndexThread(qint64 source_id, qint64 project_source_id, QObject* parent = nullptr);

    qint64 source_id() const { return _source_id; }
    qint64 project_source_id() const { return _project_source_id; }

Q_SIGNALS:
    void status_message(const QString& message);
    void indexing_finished(qint64 source_id, qint64 project_source_id, bool success, const QString& error_key,
                           bool retryable);

protected:
    void run() override;

private:
    qint64 _source_id;
    qint64 _project_source_id;
};

// What the card filter of the workspace lets through: a reading status ("all" for any), a trimmed,
// lower-cased search term and the case-folded tags a source must all carry.
struct SourceFilter {
    QString status = QStringLiteral("all");
    QString term;
    QStringList tags;
    bool operator==(const SourceFilter&) const = default;
};

// The rows of `records` that `filter` lets through, in order. Pure: runs on any thread.
std::vector<std::size_t> filter_source_rows(const std::vector<SourceCardRecord>& records, const SourceFilter& filter);
// Sets `searchable` of each record from the search index on disk. Runs on any thread.
void check_search_indexes(std::vector<SourceCardRecord>& records);

// Reads a project's sources on its own database connection, with what the page shows beside
// them: whether each link is searchable, the tags and reading counts, and which rows the filter
// of the moment lets through. The result is read once the thread has finished; an interrupted
// or failed load leaves `loaded` false.
class SourceLoadThread : public QThread {
    Q_OBJECT

public:
    SourceLoadThread(qint64 project_id, SourceFilter filter, QObject* parent = nullptr);

    struct Result {
        bool loaded = false;
        std::vector<SourceCardRecord> records;
        // The records the filter lets through, copied here rather than on the GUI thread.
        std::vector<SourceCardRecord> shown;
        QStringList tags;
        ReadingStats stats;
    };

    qint64 project_id() const { return _project_id; }
    const SourceFilter& filter() const { return _filter; }
    // Set by the page before the start: which project switch the load belongs to, and whether
    // the links it finds are to be indexed once it is applied.
    quint64 epoch = 0;
    bool ensure_indexed = false;
    Result& result() { return _result; }

protected:
    void run() override;

private:
    qint64 _project_id;
    SourceFilter _filter;
    Result _result;
};

// One exact search over a project. An interrupted search ends without any signal: the engine
// answers an empty list when cancelled, which must never be shown as "no results".
class SearchThread : public QThread {
    Q_OBJECT

public:
    SearchThread(int request_id, QString query, qint64 project_id, QObject* parent = nullptr);

    int request_id() const { return _request_id; }
    const QString& query() const { return _query; }
    qint64 project_id() const { return _project_id; }

Q_SIGNALS:
    void status_message(const QString& message);
    void search_finished(int request_id, const QString& query, const velmoran::ExactSearchResultList& results);
    void search_failed(int request_id, const QString& message);

protected:
    void run() override;

private:
    int _request_id;
    QString _query;
    qint64 _project_id;
};

// Whole-document OCR of one source. `cancel()` only raises the run's own flag; the page's
// shut-down reaches the run through the thread's interruption request as well.
class OCRProcessingThread : public QThread {
    Q_OBJECT

public:
    explicit OCRProcessingThread(qint64 source_id, QObject* parent = nullptr);

    qint64 source_id() const { return _source_id; }
    void cancel() { _cancelled.store(true); }
    bool is_cancelled() const { return _cancelled.load(); }

Q_SIGNALS:
    void progress_changed(int current_page, int total_pages);
    void status_message(const QString& message);
    void finished_with_result(qint64 source_id, bool success, const QString& message);

protected:
    void run() override;

private:
    qint64 _source_id;
    std::atomic<bool> _cancelled{false};
};

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::ExactSearchResultList)
