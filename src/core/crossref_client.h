#pragma once

#include "formats/apa7_doi_lookup.h"
#include "util/json_text.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Turns a DOI into a metadata record: Crossref first, then OpenAlex and DataCite for the fields
// citations need and Crossref left empty. Lookups run on the caller's thread; all Crossref
// requests of the process go one at a time through one lock and start at least a second after the
// previous answer arrived. Nothing here throws to the caller.
namespace velmoran {

// The metadata record: a JSON object with the keys `title`, `authors` (objects with `last` and
// `first`), `year` (integer or null), `publication_date`, `journal`, `volume`, `issue`, `pages`,
// `publisher`, `source_type`, `language` (a citation-language code or null), `doi` and
// `citation_details` (`container_title_short`, `article_number`, `publication_status`). Which
// keys are present tells where they came from: when Crossref gave nothing, the record holds only
// the keys the fall-backs filled plus `doi`, `volume`, `issue`, `pages` and `source_type`.
using MetadataRecord = json::Json;

// Returns true when the caller wants the lookup to stop.
using LookupCancelled = std::function<bool()>;

// Where the registries live. The defaults are the build's addresses; tests point them at a
// loopback server and hand the CA that server's certificate comes from.
struct MetadataLookupEndpoints {
    QString crossref_api_url;
    QString openalex_api_url;
    QString datacite_api_url;
    // PEM file of the certificate authorities to trust; empty means the system's store.
    QString ca_bundle_path;

    static MetadataLookupEndpoints build_defaults();
};

// The lookup over one set of endpoints. The throttle, the warning and the cancellation callback
// are shared by every instance (process-wide and per thread), so instances differ only in where
// they send their requests.
class MetadataLookup {
public:
    explicit MetadataLookup(MetadataLookupEndpoints endpoints = MetadataLookupEndpoints::build_defaults());

    // The record for `doi`; none when the DOI does not normalise or the lookup was cancelled.
    // Without `cancelled`, the thread's installed callback (metadata_lookup_cancellation) applies.
    // Sets the thread's warning (get_last_warning).
    std::optional<MetadataRecord> fetch_metadata(const QString& doi, const LookupCancelled& cancelled = {}) const;

    // fetch_metadata that also tells why no record came back: `cancelled` is set only when the
    // caller's cancellation stopped the lookup, never for a failure.
    struct Outcome {
        std::optional<MetadataRecord> record;
        bool cancelled = false;
    };
    Outcome fetch_metadata_outcome(const QString& doi, const LookupCancelled& cancelled = {}) const;

    // Whether the Crossref API answers below 400 within 3 seconds (throttled like a lookup).
    bool check_internet() const;

    const MetadataLookupEndpoints& endpoints() const { return _endpoints; }

private:
    MetadataLookupEndpoints _endpoints;
};

// The lookup over the build's addresses.
const MetadataLookup& default_metadata_lookup();

std::optional<MetadataRecord> fetch_metadata(const QString& doi, const LookupCancelled& cancelled = {});
bool check_internet();

// The APA 7 engine's DOI completion over this lookup. Called with the DOI alone, it stops on the
// formatting thread's installed cancellation callback; a cancelled lookup says so, so the engine
// keeps no answer for the DOI. A lookup that failed is an answer like any other and is kept.
class RegistryDoiLookup final : public formats::DoiMetadataLookup {
public:
    explicit RegistryDoiLookup(MetadataLookup lookup = default_metadata_lookup()) : _lookup(std::move(lookup)) {}
    formats::DoiLookupAnswer fetch_metadata(const QString& doi) override;

private:
    MetadataLookup _lookup;
};

// Makes the APA 7 engine complete journal entries through the registries (start-up step).
void install_apa7_doi_lookup();

// The calling thread's warning from its last fetch_metadata or check_internet call, translated;
// none when that call left no warning.
std::optional<QString> get_last_warning();

// Installs a cancellation callback for the calling thread while it lives and restores the
// previous one (or none) when it ends. Scopes nest; a scope must end on the thread that made it.
class MetadataLookupCancellation {
public:
    explicit MetadataLookupCancellation(LookupCancelled cancelled);
    ~MetadataLookupCancellation();
    MetadataLookupCancellation(const MetadataLookupCancellation&) = delete;
    MetadataLookupCancellation& operator=(const MetadataLookupCancellation&) = delete;

private:
    LookupCancelled _previous;
};

// `auto scope = metadata_lookup_cancellation(cancelled);`
[[nodiscard]] MetadataLookupCancellation metadata_lookup_cancellation(LookupCancelled cancelled);

// The DOI lower-cased without "doi:" or resolver link, surrounding quotes and brackets and
// trailing punctuation; empty when what is left is no DOI.
QString _normalize_doi(const QString& value);
// "12 – 19" -> "12-19", "e1234" -> "1234"; at most six digits a number; empty when no digits.
QString _normalize_pages_value(const QString& value);
// One of the eight citation languages other than "other", read from a registry's language value.
std::optional<QString> _normalize_crossref_language(const QString& value);

// The registry path segment for a DOI: every character but the unreserved ones percent-encoded,
// so "/", "?", "#" and dots stay inside the one segment.
QString _doi_path_segment(const QString& doi);

// A registry's answer body as the lookup reads it into a record, before any merging. Throws
// velmoran::Error when the body is not JSON or lacks the shape the lookup relies on.
MetadataRecord _parse_crossref_answer(const QByteArray& body);
MetadataRecord _parse_openalex_answer(const QByteArray& body, const QString& doi);
MetadataRecord _parse_datacite_answer(const QByteArray& body, const QString& doi);

} // namespace velmoran

namespace velmoran {

// Whether a looked-up record carries anything a citation is made of: one of `title`, `authors`,
// `year`, `journal` and `publisher` holds a value. A lookup whose registries all failed still
// returns a record (the DOI and its defaults); callers treat that one as no record.
bool metadata_record_has_content(const MetadataRecord& record);

} // namespace velmoran
