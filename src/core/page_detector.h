#pragma once

#include "core/page_locator.h"
#include "pdf/pdf_document.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// Printed page numbers of PDF pages: a copied passage knows the 0-based index of its PDF page,
// a citation needs the number printed on it. The resolver tries the PDF's page labels, the
// source's stored page-number profile, a document-wide vote on the numbers printed at the page
// edges, and the labels of the neighbouring pages, in that order.
namespace velmoran {

// A result at or above this confidence that fixes a page is used without asking the user.
inline constexpr double PAGE_NUMBER_HIGH_CONFIDENCE = 0.75;
// The `detector_version` written into every stored profile.
inline constexpr int PAGE_NUMBER_PROFILE_VERSION = 2;

// Which strategy answered. Stored in the profile's `provenance` column with the exact strings of
// to_string. `WorkerFailed` is never produced here: the clipboard assistant uses it for a detection
// that raised.
enum class PageNumberProvenance {
    PdfPageLabel,     // "pdf-page-label"
    SavedOverride,    // "saved-override"
    SavedProfile,     // "saved-profile"
    VisualSequence,   // "visual-sequence"
    VisualCandidate,  // "visual-candidate"
    NeighborSequence, // "neighbor-sequence"
    UserDeclined,     // "user-declined"
    UserConfirmed,    // "user-confirmed"
    WorkerFailed,     // "worker-failed"
    None,             // "none"
};

QString to_string(PageNumberProvenance provenance);
std::optional<PageNumberProvenance> page_number_provenance_from_string(const QString& value);

// The answer for one PDF page.
struct PageNumberResolution {
    std::optional<int> page_number;           // the printed page when the answer is numeric
    double confidence = 0.0;                  // 0.0 .. 1.0
    PageNumberProvenance provenance = PageNumberProvenance::None;
    std::optional<int> offset;                // printed number minus PDF page index of the sequence
    int observed_pages = 0;                   // pages that carried evidence for that sequence
    std::optional<int> pdf_start;             // first and last PDF page the evidence spans
    std::optional<int> pdf_end;
    std::optional<PageLocator> page_locator;  // set when the strategy produced a locator directly
    std::vector<int> evidence_pages;          // neighbour inference: the supporting pages, ascending

    // `page_locator`, else `page_number` parsed as a locator; none when neither is a valid label.
    std::optional<PageLocator> locator() const;
    // A locator at a confidence of at least PAGE_NUMBER_HIGH_CONFIDENCE.
    bool is_high_confidence() const;
    // "The page" as callers pass it on: an invalid QVariant without a locator, an int for a
    // numeric locator, the locator's text (QString) for every other kind.
    QVariant resolved_value() const;

    bool operator==(const PageNumberResolution&) const = default;
};

// A stored page-number profile as read from `pdf_page_number_profiles`. `ranges` and `overrides`
// are JSON objects (empty when the column was empty).
struct PageNumberProfile {
    QString file_hash;
    json::Json ranges = json::Json::object();
    json::Json overrides = json::Json::object();
    double confidence = 0.0;
    QString provenance;
    bool user_confirmed = false;
};

// Raised by confirm_locator for a typed label that is not a page label.
class InvalidPageLocatorError : public Error {
public:
    InvalidPageLocatorError();
};

// A document of one file for detection work (a copy's resolver, a read-ahead, the vote's page
// readers): one that such work gave back lately, when the file is as it was when that one was
// opened, else a newly opened one; given back in turn when this ends. Opening a long PDF costs
// tens of milliseconds, which a copy made while the reader looks at the page should not pay
// again. Until then the holder has the handle to itself; every copy of it (a resolver made from
// it) must be gone before this ends. A few are kept, for a minute at most (counted when such work
// next runs), or until the reader's view of the file closes.
class DetectionDocument {
public:
    // Throws as pdf::PdfDocument::open.
    explicit DetectionDocument(const QString& path);
    // Closes the documents kept for the file: nothing waits to copy from it any more, and a kept
    // handle holds the file open. Freeing a long document takes a while: not on the GUI thread.
    static void forget(const QString& path);
    ~DetectionDocument();
    DetectionDocument(const DetectionDocument&) = delete;
    DetectionDocument& operator=(const DetectionDocument&) = delete;

    const pdf::PdfDocument& get() const { return _document; }

private:
    DetectionDocument(const QString& path, const QByteArray& version);

    pdf::PdfDocument _document;
    QByteArray _version; // the file's version before the document was opened; empty when unknown
};

// Detection for one source's open PDF. Holds the document, the source id and the file identity
// fixed when it is made; everything it learns goes into the profile row. Like the document it
// reads, one resolver is used by one thread at a time; database work uses the calling thread's
// connection.
class PageNumberResolver {
public:
    PageNumberResolver(pdf::PdfDocument document, qint64 source_id);

    const pdf::PdfDocument& document() const { return _document; }
    qint64 source_id() const { return _source_id; }
    // The identity the profile is stored under: the source's recorded digest, else the SHA-256 of
    // the file, else the SHA-256 of "name|page count".
    const QString& file_hash() const { return _file_hash; }

    // Never raises for a bad page or a damaged document. May save the profile.
    PageNumberResolution resolve(int pdf_page_index);

    // Stores the user's label for the page and returns it parsed. `resolution` is what the user was
    // prompted with. Throws InvalidPageLocatorError when `locator` is not a page label.
    PageLocator confirm_locator(int pdf_page_index, const LocatorInput& locator,
                                const std::optional<PageNumberResolution>& resolution = std::nullopt);
    // The numeric form of a confirmation; returns `printed_page`.
    int confirm(int pdf_page_index, int printed_page,
                const std::optional<PageNumberResolution>& resolution = std::nullopt);
    // Remembers that the user refused to give a page for this file.
    void decline_confirmation(const PageNumberResolution& resolution);

    // Reads, on a runnable of the global pool, what the document vote needs when neither the
    // document's page labels nor the source's stored profile can answer a copy, so that a copy
    // made soon after the document opens finds it ready. Never throws.
    static void start_document_vote(const QString& pdf_path, qint64 source_id);
    // That reading, on the calling thread; nothing when labels or the profile cover every page.
    // A long document is read around the first page they leave open; given the page the reader
    // is on, everything a vote on that page reads, unless labels or the profile answer it.
    // `stopped` is asked between batches of pages: a reading nobody waits for any more ends early
    // and leaves what it read for later votes. Returns the vote on the page in view when it ran
    // to its end (none when labels or the profile answer the page, or without a page).
    std::optional<PageNumberResolution> prepare_document_vote(std::optional<int> page_in_view = std::nullopt,
                                                              const std::function<bool()>& stopped = {});

    // The document vote on numbers printed at the page edges. A long document is read around the
    // copied page, more of it only while those pages leave the vote open. Pages are read once per
    // document in this process; later votes reuse what was read.
    PageNumberResolution _resolve_sequence(int pdf_page_index);
    // Inference from the labels of the pages up to 5 before and after.
    PageNumberResolution _resolve_neighbor_sequence(int pdf_page_index);

    // None when there is no row, it was made for another file, or a JSON column is not valid JSON.
    static std::optional<PageNumberProfile> _load_page_number_profile(qint64 source_id, const QString& file_hash);
    // Merges into the stored profile and commits. When the calling thread's connection has a
    // transaction open, the save nests in it as a savepoint and the caller's commit makes it
    // durable; the caller's own work is never committed or rolled back here. `overrides` maps PDF
    // page indexes to labels (a JSON string or integer). Returns false when the save failed; the
    // failure is not reported further and the previous row stays.
    static bool _save_page_number_profile(qint64 source_id, const QString& file_hash, std::optional<int> offset,
                                          double confidence, PageNumberProvenance provenance, int observed_pages,
                                          bool user_confirmed, const std::map<int, json::Json>& overrides = {},
                                          std::optional<int> pdf_start = std::nullopt,
                                          std::optional<int> pdf_end = std::nullopt);

    static std::optional<PageLocator> _detect_locator_from_page_labels(const pdf::PdfDocument& document,
                                                                       int pdf_page_index);

private:
    int page_count_or_zero() const;
    void _read_edge_numbers(int around_page);
    PageNumberResolution _vote_on_sequence(int pdf_page_index, const std::function<bool()>& stopped);

    pdf::PdfDocument _document;
    qint64 _source_id;
    QString _file_hash;
};

// The building blocks of the vote and of neighbour inference, open for the resolver's tests.
namespace page_detector {

// Where a printed number or label stands on its page. The side regions are Left, Right, InnerLeft
// and InnerRight; Label marks a locator taken from the PDF's page labels.
enum class PageRegion { Top, Bottom, Left, Right, InnerLeft, InnerRight, Label };

// "top", "bottom", "left", "right", "inner-left", "inner-right", "label".
QString to_string(PageRegion region);
bool is_side_region(PageRegion region);

// The words of one page as detection reads them, with the page size in points (each at least 1).
// `block_lines` stands in for the words of a page whose word extraction found none: one entry per
// text block with the block's box and trimmed text.
struct PageText {
    double width = 1.0;
    double height = 1.0;
    std::vector<pdf::Word> words;
    std::vector<pdf::Word> block_lines;
};

// Throws pdf::PdfError when the page's text cannot be read.
PageText read_page_text(const pdf::PdfPage& page);

// A number printed on a page, 1..9999 and never 1900..2100.
struct PageNumberCandidate {
    int pdf_page_index = 0;
    int value = 0;
    double x_ratio = 0.0; // centre of the word's box as fractions of the page width and height
    double y_ratio = 0.0;
    PageRegion region = PageRegion::Top;

    bool operator==(const PageNumberCandidate&) const = default;
};

// A printed locator (or a page label) with a sequence signature.
struct PageLocatorCandidate {
    int pdf_page_index = 0;
    PageLocator locator;
    double x_ratio = 0.5;
    double y_ratio = 0.5;
    PageRegion region = PageRegion::Label;

    bool operator==(const PageLocatorCandidate&) const = default;
};

// `page_count`, when known, also accepts "N/M" where M is the page count but smaller than N.
std::vector<PageNumberCandidate> _page_number_candidates(const PageText& page, int pdf_page_index,
                                                         std::optional<int> page_count = std::nullopt);
std::vector<PageNumberCandidate> _cached_ocr_page_candidates(const QString& file_path, int pdf_page_index);
// `text` is a casefolded line.
bool _looks_like_publication_metadata(const QString& text);
double _candidate_quality(const PageNumberCandidate& candidate);
// Of an ascending list; 0 for an empty one.
int _longest_consecutive_run(const std::vector<int>& page_indexes);
// 0.0, 1.0 or 2.0.
double _position_stability(const std::vector<PageNumberCandidate>& candidates);
// The first and last printed page of the source's `pages`, smaller first.
std::optional<std::pair<int, int>> _source_page_range(qint64 source_id);

std::vector<PageLocatorCandidate> _page_locator_candidates(const PageText& page, int pdf_page_index,
                                                           std::optional<int> page_count = std::nullopt);
std::vector<PageLocatorCandidate> _cached_ocr_locator_candidates(const QString& file_path, int pdf_page_index);
double _locator_candidate_quality(const PageLocatorCandidate& candidate);
bool _same_locator_band(const PageLocatorCandidate& left, const PageLocatorCandidate& right);
bool _locator_positions_are_consistent(const std::vector<PageLocatorCandidate>& candidates);
bool _page_supports_neighbor_inference(const PageText& page);

// The vote remembers, for the life of the process, what each document's pages print at their
// edges, keyed by the profile's file identity and the page count. Empties that memory.
void _forget_remembered_votes();
// How many pool threads help the thread that reads a document for the vote; none restores the
// choice by the document's length. Zero reads the pages one by one in order on that thread.
void _set_vote_reading_helpers(std::optional<int> helpers);
// Pages the vote has read (or tried to) in this process.
qint64 _vote_pages_read();
// Called by every pool thread that helps read for the vote, on that thread, once it runs at the
// priority it reads at and before it reads; none removes the call.
void _set_vote_helper_probe(std::function<void()> probe);
// Documents opened for detection work in this process; and the documents handed back, dropped.
qint64 _detection_documents_opened();
void _forget_given_back_documents();

// The label the document's page-label rules give the page (before parsing), empty when none.
QString page_label_text(const std::vector<pdf::PageLabelRule>& rules, int pdf_page_index);

} // namespace page_detector

} // namespace velmoran
