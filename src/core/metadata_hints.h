#pragma once

#include "util/json_text.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

// Bibliographic guesses from a PDF's own text, for sources that have no metadata yet: they fill
// the gaps of a registry record, are the yardstick that record is checked against, and are the
// manual form's proposal when no registry record exists. Tuned for English and Turkish papers,
// theses and course reports.
namespace velmoran {

// A first-page line of the structured text: its spans joined by blanks, with the largest span size.
struct HintSpanLine {
    QString text;
    double size = 0.0;
    int block = -1; // the text block the line stands in; lines of one block may form one title
    double top = -1.0; // the line's top edge, down from the top of the page; below 0 when unknown
    bool bold = false; // every span of it that holds a letter is set in a bold face
    QString name_text; // the text with small capitals read as capitals, when that differs
};

// A printed page number found on page `page` (counted from 1).
struct HintPageMarker {
    int page = 0;
    qint64 value = 0;
};

// What the guesses read of a PDF; everything else is worked out from these.
struct MetadataHintInput {
    QString file_name;                     // the file's name, with its extension
    int page_count = 0;
    QStringList page_texts;                // plain text of the first min(8, page_count) pages
    std::vector<HintSpanLine> span_lines;  // the first page's structured text lines
    // When the first page is a cover with a few lines: the lines of the next page that holds text.
    std::vector<HintSpanLine> title_page_lines;
    double page_height = 0.0;              // of the first page; 0 when unknown
    std::vector<HintPageMarker> markers;   // from the first min(36, page_count) pages
    // What the file itself declares: its document information and its XMP packet.
    QString declared_title;
    QString declared_author;
    QString declared_created;              // the document information's CreationDate
    QByteArray xmp;
};

// The hint record: `source_type`, `language`, `_container_likely` and `_container_confidence`
// always; `title`, `authors`, `year`, `journal`, `volume`, `issue`, `pages`, `doi`, `publisher` and
// `thesis_type` when found. The empty object when the file cannot be read, has no pages or no
// text on its first 8 pages. Opens its own document and touches no shared state, so any thread
// may call it; never throws. `file_name`, when given, is the name the title falls back to instead
// of the file's own (the name it was picked under, before the library shortened or re-encoded it).
json::Json extract_manual_metadata_hints(const QString& file_path, const QString& file_name = {});

// The guesses over what was read. Years after `current_year` + 1 are not years.
json::Json metadata_hints_from_input(const MetadataHintInput& input, int current_year);

// The printed page number of one page's plain text: its last 8, then its first 3 non-empty lines
// are tried, and the first short enough line reading like "12", "p. 12" or "sayfa 12" counts.
std::optional<qint64> hint_page_marker(const QString& page_text);
// The printed page range the markers agree on: the offset above 0 shared by enough pages (or by
// all of them), over the whole document; none when the numbers count the document's own pages,
// disagree, or the range does not span 2 to 1001 pages.
std::optional<std::pair<qint64, qint64>> page_range_from_markers(const std::vector<HintPageMarker>& markers,
                                                                 int page_count);

// The digits after the first of `label`'s matches in `line` that numbers something: the first
// capture, above 0 (a template's "Volume 0, No. 0" numbers nothing).
std::optional<QString> numbered(const QRegularExpression& label, const QString& line);

// The confidence of the container estimate: the larger score over both, within 0.52 and 0.97,
// rounded half to even to two decimals (5 of 8 gives 0.62, 7 of 8 gives 0.88).
double _container_confidence(int container_score, int standalone_score);

} // namespace velmoran
