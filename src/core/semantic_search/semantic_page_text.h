#pragma once

#include "core/ocr_core.h"
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_worker_client.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmoran::pdf {
class PdfPage;
struct TextPage;
} // namespace velmoran::pdf

// Turns one project source into the passages the semantic index embeds: the paragraphs of each
// page (native PDF text, OCR text where a page has too little of its own) with their section
// titles, page offsets and sentence numbers, the token chunks of each paragraph anchored in it,
// and the source's highlights and notes. Also the anchor and stable id of the passage a search
// result shows. All offsets count code points of normalised text.
namespace velmoran::semantic_search {

using Json = nlohmann::ordered_json;

// One paragraph of a page, first as found on the page and, once finalised, placed in the page's
// paragraph sequence (neighbours joined by a two-character gap).
struct PageSegment {
    QString text;
    int page_block_index = 0;
    int block_paragraph_index = 0;
    std::optional<std::array<double, 4>> page_bbox;
    QString section_title;

    int page_index = 0;
    QString content_type;
    int page_paragraph_index = 0;
    QString paragraph_id;
    qsizetype page_character_start = 0;
    qsizetype page_character_end = 0;
    qsizetype page_sentence_start = 0;
    qsizetype page_sentence_end = 0;
};

// The project source row the builder hands to the extraction.
struct SemanticProjectSource {
    qint64 project_source_id = 0;
    qint64 source_id = 0;
    QString title;
    QString title_translation;
    QString file_path;
    QString language;
    bool ocr_required = false;
    bool ocr_processed = false;
    bool unreadable = false;
};

// Raises SemanticSearchCancelled when the build must stop; called before every page and every
// OCR attempt.
using CancellationCheck = std::function<void()>;

// The OCR the extraction uses; tests replace either part.
struct PageTextOcr {
    std::function<bool()> available;
    std::function<PageOCRResult(const pdf::PdfPage& page, const QString& file_path, int page_index,
                                const QString& source_language, const OcrCancel& cancel)>
        extract;

    // RememberedOcrProbe::system() and extract_page_ocr_text with the "balanced" profile.
    static PageTextOcr system();
};

// Whether Tesseract answers its version probe, asked again only when something the answer
// depends on changed. Finding the runtime runs Tesseract itself, so a positive answer is
// remembered with the executable and language-data folder it was found at and the identity
// (device, inode, size, modification time in nanoseconds) of those and of every place the search
// looks at, plus the settings the probe runs with: a replaced, touched or removed executable, a
// runtime installed or removed, or another setting goes through the full search and probe again.
// A negative answer is never remembered: it may come from a time-out.
class RememberedOcrProbe {
public:
    struct Found {
        QString command;
        QString tessdata_dir;
    };
    struct Parts {
        // The full search for the executable the probe would run; none when nothing is found.
        std::function<std::optional<Found>()> find;
        // The places the search looks at (files or folders, present or not); a folder's entries
        // count too.
        std::function<QStringList()> places;
        // Everything else the probe's answer depends on (its environment and runtime settings).
        std::function<QStringList()> settings;
        std::function<bool()> probe;
    };

    explicit RememberedOcrProbe(Parts parts);
    bool available();

    // The process-wide one over is_tesseract_available and the runtime it resolves.
    static RememberedOcrProbe& system();

private:
    QByteArray identity(const Found& found) const;

    Parts _parts;
    std::mutex _lock;
    std::optional<Found> _found;
    QByteArray _identity;
};

struct ExtractedSource {
    std::vector<Json> items;
    bool partial = false;
};

// The passages of one source. Highlights and notes are read through the calling thread's
// database connection. Raises SemanticSearchCancelled when `check` does; worker failures and
// "Semantic chunk batch length mismatch." propagate; a missing or broken file makes the source
// partial instead.
ExtractedSource _extract_source_content(const SemanticProjectSource& source, SemanticWorker& worker,
                                        const CancellationCheck& check, const PageTextOcr& ocr = PageTextOcr::system());

QString _bounded_embedding_title(SemanticWorker& worker, const QStringList& values, int maximum_tokens = 64);
std::vector<QStringList> _chunk_many(SemanticWorker& worker, const QStringList& texts);

std::vector<PageSegment> _native_pdf_page_segments(const pdf::TextPage& page);
bool _looks_like_native_pdf_heading(const QString& text, int line_count, double max_font_size, double bold_ratio,
                                    double body_font_size);
// The numbered-heading start: a section number or a Roman numeral that ends at a word boundary,
// or a CJK chapter mark.
bool _starts_like_numbered_heading(const QString& normalized_text);
std::vector<PageSegment> _fallback_page_segments(const QString& value, int first_block_index = 0,
                                                 const QString& section_title = {});
std::vector<PageSegment> _finalize_page_segments(const std::vector<PageSegment>& segments,
                                                 const QString& retained_text, int page_index,
                                                 const QString& content_type);
// The anchor keys of chunk number `chunk_index` of a finalised segment and where to look for the
// next, overlapping chunk.
std::pair<Json, qsizetype> _chunk_anchor_metadata(const PageSegment& segment, const QString& chunk, int chunk_index,
                                                  qsizetype search_from = 0);

// The item with its chunk cleaned for embedding and its offsets moved onto the cleaned text;
// nothing when no content is left.
std::optional<Json> _clean_item_for_embedding(const Json& item);

Json _result_passage_anchor(const Json& item, const QString& focused_text);
QString _result_passage_id(const Json& item, const Json& anchor, const QString& focused_text, qint64 row_id);

} // namespace velmoran::semantic_search
