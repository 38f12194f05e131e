#pragma once

#include "pdf/pdf_types.h"

#include <QColor>
#include <QImage>
#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <vector>

namespace velmoran::pdf {

namespace detail {
struct WriterState;
} // namespace detail

inline constexpr QSizeF A4_PAGE_SIZE(595.0, 842.0);

// Merging duplicates merges everything that is equal, pages included: a page copied twice from
// the same source becomes one page object shown twice.
struct SaveOptions {
    int garbage = 3;       // 0 keep everything, 1 drop unreferenced objects, 2 also renumber, 3 also merge duplicates
    bool compress = true;  // deflate streams that are not compressed yet
};

// How a page image is stored.
enum class PageImageEncoding {
    Jpeg,     // grey stays one component, colour three; lossy, for photographs and scans
    Lossless, // grey or colour, deflated
    Bilevel,  // one bit per pixel, the image cut at mid-grey; CCITT group 4
};

// Builds or edits a PDF in memory and saves it. Like PdfDocument it carries its own MuPDF
// context: use it from one thread at a time. Pages are copied from files that the writer opens
// itself (MuPDF copies objects only between documents of one context); it keeps the last few of
// them open so that their shared resources are copied once.
class PdfWriter {
public:
    // A new, empty document.
    PdfWriter();
    // The PDF at `path`, to change and save elsewhere. Throws PdfError as PdfDocument::open.
    static PdfWriter edit(const QString& path);
    PdfWriter(PdfWriter&&) noexcept;
    PdfWriter& operator=(PdfWriter&&) noexcept;
    ~PdfWriter();

    int page_count() const;
    QSizeF page_size(int page_index) const;

    // Page count of a PDF the writer can copy from (opened and kept like a copy source). Throws
    // PdfError as PdfDocument::open.
    int source_page_count(const QString& source_path);
    // Appends pages `first` .. `last` (0-based, inclusive; -1 for the last page) of the PDF at
    // `source_path`. Throws PdfError (the open failures, PageOutOfRange, Failed).
    void append_pages(const QString& source_path, int first = 0, int last = -1);
    // Closes the copy sources (the writer's destruction closes them too).
    void close_sources();

    // Lays the HTML story out on new pages of `page_size`, inside the page less `margins`, adding
    // pages until all of it is placed; returns the number of pages added. `css` is a user style
    // sheet applied over the document's own styles.
    int append_html_pages(const QString& html, const QString& css, QSizeF page_size, QMarginsF margins);
    // Adds one page of `page_size` with the HTML placed into `box` (points from the top-left
    // corner); what does not fit is left out. Returns true when everything fitted.
    bool append_html_page(const QString& html, const QString& css, QSizeF page_size, QRectF box);

    // Writes one line of text on an existing page, with its baseline origin at `origin` (points
    // from the top-left corner of the displayed page), in Helvetica. Characters outside
    // Windows-1252 are written as "?".
    void insert_text(int page_index, QPointF origin, const QString& text, double font_size, const QColor& color);

    // Draws `image` under the page's existing content, stretched over its media box. A grey image
    // (Format_Grayscale8) is stored as grey, anything else as colour, in the given encoding; JPEG
    // quality 0 to 100. Throws PdfError.
    void underlay_page_image(int page_index, const QImage& image, PageImageEncoding encoding, int jpeg_quality = 75);
    // Makes `box` the page's media box, in the page's own (PDF, y upwards) space, and drops any
    // crop box: what the page draws stays where it is while the page around it takes that extent.
    // Throws PdfError.
    void set_page_box(int page_index, const QRectF& box);
    // Sets the page's /Rotate to `degrees` (a multiple of 90, taken modulo 360). Throws PdfError.
    void set_page_rotation(int page_index, int degrees);

    // Replaces the document information; empty fields are removed. Creates /Info when missing.
    void set_metadata(const PdfMetadata& metadata);
    // Replaces the catalog's XMP packet; an empty packet removes it.
    void set_xmp_metadata(const QByteArray& packet);
    // Replaces the outline. Levels start at 1; an entry more than one level deeper than the one
    // before it is taken as one level deeper. Entries whose page is outside the document point
    // nowhere.
    void set_outline(const std::vector<OutlineEntry>& entries);

    // Writes the whole document to `path` (not atomically: save to a temporary name and rename
    // where a half-written file must never appear under the final name). Throws PdfError.
    void save(const QString& path, const SaveOptions& options = {});

private:
    explicit PdfWriter(std::unique_ptr<detail::WriterState> state);
    std::unique_ptr<detail::WriterState> _state;
};

} // namespace velmoran::pdf
