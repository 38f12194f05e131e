#pragma once

#include "util/json_text.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace velmoran::formats {

// What one DOI lookup gave the APA 7 engine.
struct DoiLookupAnswer {
    // The metadata record (its `journal`, `volume`, `issue` and `pages` are read), or none when
    // the registries knew nothing or the DOI is not valid.
    std::optional<json::Json> record;
    // True when the caller's cancellation stopped the lookup. Such an answer says nothing about the
    // DOI, so it is not kept: a later formatting asks again.
    bool cancelled = false;
};

// The metadata lookup as the APA 7 engine sees it. The registry client implements it; until one is
// installed, a lookup that finds nothing serves.
class DoiMetadataLookup {
public:
    virtual ~DoiMetadataLookup() = default;
    // Runs on the formatting thread and may take seconds on the network. It is called with the
    // DOI alone, so an implementation uses the calling thread's cancellation hook, if any. A throw
    // is caught by the entry being formatted and nothing is kept for the DOI.
    virtual DoiLookupAnswer fetch_metadata(const QString& doi) = 0;
};

// Installs the process-wide lookup (thread-safe; formattings already running keep the one they
// took). nullptr restores the lookup that finds nothing.
void set_doi_metadata_lookup(std::shared_ptr<DoiMetadataLookup> lookup);
std::shared_ptr<DoiMetadataLookup> doi_metadata_lookup();

// A kept answer: the record, or null for "no answer".
using DoiAnswer = std::shared_ptr<const json::Json>;

// Process-wide answers of the lookup by DOI (the DOI text as the entry normalised it). Entries live
// as long as the process; a later answer for the same DOI replaces the earlier one (two threads
// that missed the same DOI together). Every access takes the one lock; nobody holds it while a
// lookup runs.
class DoiAnswerCache {
public:
    // nullopt when the DOI was never answered; otherwise the kept answer (possibly "no answer").
    std::optional<DoiAnswer> find(const QString& doi) const;
    void store(const QString& doi, DoiAnswer answer);
    qsizetype size() const;

private:
    mutable std::mutex _lock;
    QHash<QString, DoiAnswer> _answers;
};

DoiAnswerCache& doi_answer_cache();

} // namespace velmoran::formats
