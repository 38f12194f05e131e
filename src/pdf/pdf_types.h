#pragma once

#include "util/errors.h"

#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QSize>
#include <QString>

#include <vector>

// Plain records the PDF layer hands out. Every coordinate is in PDF points (1/72 inch) in the
// page's own display space: origin at the top-left corner of the page as shown (rotation and crop
// box applied), x to the right, y downwards. Multiply by dpi / 72 for pixels of a rendering.
namespace velmoran::pdf {

enum class PdfErrorKind {
    Unreadable,       // the file is missing or cannot be read
    NotPdf,           // the file does not hold a PDF at all
    Damaged,          // a PDF that MuPDF cannot open or whose page cannot be read
    PasswordRequired, // encrypted with a user password
    PageOutOfRange,   // a page index outside 0 .. page count - 1
    Failed,           // any other failure while reading, rendering or writing
};

// Every failure of the PDF layer. The message is MuPDF's own text where MuPDF failed.
class PdfError : public Error {
public:
    PdfError(PdfErrorKind kind, const QString& message, bool out_of_time = false)
        : Error(message), _kind(kind), _out_of_time(out_of_time)
    {
    }
    PdfErrorKind kind() const { return _kind; }
    // The page was refused because reading it ran out of its time, which says nothing of damage:
    // on a quieter machine, or drawn smaller, it may well read.
    bool out_of_time() const { return _out_of_time; }

private:
    PdfErrorKind _kind;
    bool _out_of_time = false;
};

// Four corners of a (possibly rotated) glyph or hit box, as MuPDF gives them.
struct Quad {
    QPointF ul, ur, ll, lr;
    // The smallest upright rectangle holding the four corners.
    QRectF bounds() const;
};

enum class BlockType { Text = 0, Image = 1 };

// Font flag bits of a span.
inline constexpr int SPAN_ITALIC = 2;
inline constexpr int SPAN_SERIF = 4;
inline constexpr int SPAN_MONOSPACED = 8;
inline constexpr int SPAN_BOLD = 16;

struct TextChar {
    char32_t c = 0;
    QPointF origin; // the glyph's origin on the baseline
    Quad quad;
    QRectF bbox;    // quad.bounds()
    QString text() const;
};

// A run of characters of one line that share font, size, colour and flags.
struct TextSpan {
    QString font;       // font name without a subset tag ("ABCDEF+")
    double size = 0.0;
    int flags = 0;      // SPAN_* bits
    QRgb color = 0;     // opaque sRGB
    QPointF origin;     // origin of the first character
    QRectF bbox;        // union of the character boxes
    std::vector<TextChar> chars;

    bool bold() const { return (flags & SPAN_BOLD) != 0; }
    bool italic() const { return (flags & SPAN_ITALIC) != 0; }
    QString text() const;
};

struct TextLine {
    QRectF bbox;
    int wmode = 0;      // 0 horizontal, 1 vertical
    QPointF dir;        // normalised direction of the baseline
    std::vector<TextSpan> spans;
    QString text() const;
};

struct TextBlock {
    BlockType type = BlockType::Text;
    QRectF bbox;
    std::vector<TextLine> lines; // empty for image blocks
    int image_width = 0;         // pixel size of the image, image blocks only
    int image_height = 0;
    // The lines' texts joined with "\n"; empty for image blocks.
    QString text() const;
};

// The structured text of one page: text blocks and image blocks in MuPDF's extraction order.
struct TextPage {
    QRectF rect; // the page rectangle
    std::vector<TextBlock> blocks;
};

// A run of non-blank characters of one line. `block` counts text blocks only (image blocks are
// not numbered), `line` counts lines within the block, `word` words within the line; all from 0.
struct Word {
    QRectF bbox;
    QString text;
    int block = 0;
    int line = 0;
    int word = 0;
};

// The text of one page as a reader of every page gets it: a page that cannot be read (damaged,
// or past its budget) is not read, with the reason, while the other pages read on.
struct PageTextResult {
    QString text;      // for a stopped page, the text ahead of the stop
    bool read = false; // read in full
    QString failure;
    bool stopped = false; // its budget stopped the reading: `text` may lack the rest of the page
};

// One occurrence of a searched text; one quad per line it covers.
struct SearchHit {
    std::vector<Quad> quads;
    QRectF bounds() const;
};

// An image of a page that decoding whole would take more memory than the document's budget
// leaves: drawn from a decoding at reduced resolution, or left out.
struct ReducedImage {
    int xref = 0; // the image's object; for an inline image, the content stream that holds it
    QSize size; // as the file declares it
    QSize kept; // the samples it is drawn from; empty when it is left out
    // Pixels per inch of the kept samples where the page draws them; 0 when it is left out or
    // the page's text runs show no image of that size.
    double dpi = 0;
    bool inline_image = false; // drawn inline (BI ... EI) in that content stream
};

// An image XObject used by a page (directly or inside its form XObjects).
struct PageImage {
    int xref = 0;
    int width = 0;
    int height = 0;
    int bits_per_component = 0;
    QString colorspace; // "DeviceRGB", "ICCBased", ... ; empty for masks
    QString name;       // resource name
    QString filter;     // first filter, e.g. "DCTDecode"; empty when unfiltered
};

// One range of the document's page labels: pages from `start_page` (0-based) on are labelled
// `prefix` followed by a number counted from `first_number` in `style`. `style` is "D", "R",
// "r", "A", "a" or empty when the range has no numeric part.
struct PageLabelRule {
    int start_page = 0;
    QString prefix;
    QString style;
    int first_number = 1;

    bool operator==(const PageLabelRule&) const = default;
};

// The document information dictionary. Dates are kept as the PDF writes them ("D:2024...").
struct PdfMetadata {
    QString title;
    QString author;
    QString subject;
    QString keywords;
    QString creator;
    QString producer;
    QString creation_date;
    QString modification_date;
    QString trapped;

    bool is_empty() const;
    bool operator==(const PdfMetadata&) const = default;
};

// One outline (bookmark) entry, flattened in document order. `level` starts at 1;
// `page_index` is 0-based, -1 when the entry points nowhere in the document.
struct OutlineEntry {
    int level = 1;
    QString title;
    int page_index = -1;

    bool operator==(const OutlineEntry&) const = default;
};

} // namespace velmoran::pdf
