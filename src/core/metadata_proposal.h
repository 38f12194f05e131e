#pragma once

#include "core/crossref_client.h"
#include "util/json_text.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The metadata proposal a new source's lookup hands to the confirmation dialog or the manual form:
// a registry record completed from the PDF's own hints, or the hints alone, with the notice the
// dialog shows. The `_`-keys are hints for the dialogs and are never stored.
namespace velmoran {

// Trimmed, case-folded, decomposed without marks; every run of characters other than a-z, 0-9,
// the Turkish letters and white space becomes one blank; blanks collapsed. Letters of other
// scripts all vanish, so texts in those scripts never compare as similar.
QString _normalized_text(const json::Json& value);
QString _normalized_text(const QString& value);

// Both non-empty once normalised, and equal, one inside the other, or sharing at least 0.6 of
// the smaller word set.
bool _similar_text(const QString& a, const QString& b);

// The names of the fields on which the record agrees with the hints, in the order title, year,
// journal, publisher, source_type, authors.
QStringList _compare_with_local_hints(const json::Json& record, const json::Json& hints);

// A copy of the record with its empty fields taken from the hints.
json::Json _merge_missing_fields(const json::Json& record, const json::Json& hints);

enum class ProposalKind { Confirm, Manual };

struct MetadataProposal {
    ProposalKind kind = ProposalKind::Manual;
    json::Json proposal = json::Json::object();
    // Warning toasts for the user, in order.
    QStringList warnings;
};

// How the lookup's steps are reached; tests replace the registry call.
struct MetadataLookupSteps {
    std::function<json::Json(const QString& file_path)> hints;
    std::function<std::optional<QString>(const QString& file_path)> detect_doi;
    std::function<std::optional<MetadataRecord>(const QString& doi, const LookupCancelled& cancelled)> fetch;
    std::function<std::optional<QString>()> last_warning;
    // Texts of the notices, by translation key.
    std::function<QString(const QString& key)> translate;
};

// The lookup of one PDF: hints, DOI, registry record, merge, comparison and notice. A registry
// record carrying no citation content (every registry failed) counts as no record, so a failed
// lookup never reaches the confirmation dialog. Never throws.
MetadataProposal build_metadata_proposal(const QString& file_path, const MetadataLookupSteps& steps,
                                         const LookupCancelled& cancelled);

} // namespace velmoran
