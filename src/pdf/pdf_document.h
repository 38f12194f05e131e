#pragma once

#include "pdf/pdf_types.h"

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velmoran::pdf {

namespace detail {
struct DocumentState;
struct PageState;
} // namespace detail

class PdfPage;

// A drawing of part of a page: `image` shows `area` of the page, in points as PdfPage::rect().
struct AreaImage {
    QImage image;
    QRectF area;
};

// What time a loaded page's runs (the look at its inline images, its drawing, its text) may take.
enum class PageTime {
    // What the file's time account grants (page_budget.h): a page that ran out of its time before
    // is given a moment, or its drawing is refused at once, so that a costly page does not cost a
    // whole budget at every load by every reader.
    Account,
    // The whole page budget, whatever earlier runs of the page ran out of by their time: for a
    // page the user came back to. A drawing stopped before by its operations or its memory is
    // still refused at once; a run that runs out again is remembered as any other.
    Whole,
};

// A PDF opened read-only with MuPDF.
//
// Threads: every document carries its own independent MuPDF context, so documents never share
// MuPDF state. One document (and the pages taken from it) must be used by one thread at a time;
// a thread that works on a file opens its own PdfDocument. Copies share the one handle.
class PdfDocument {
public:
    // Throws PdfError: Unreadable, NotPdf, Damaged or PasswordRequired. A document that MuPDF had
    // to repair opens (was_repaired()); a document without pages opens with page_count() 0.
    static PdfDocument open(const QString& path);
    // Opens as `open` does but takes the page tree's own claim for the page count instead of
    // walking the tree, which costs time per page: for a caller that reads a few first pages and
    // takes a failure to read one as a sign to open the document with `open`.
    static PdfDocument open_as_claimed(const QString& path);

    QString path() const;
    // The pages a walk of the page tree finds, whatever the tree's /Count entries claim; every
    // page index below it can be loaded (or fails as a damaged page). Opened with
    // open_as_claimed, the tree's claim.
    int page_count() const;
    bool is_encrypted() const;  // encrypted, but readable without a password
    bool was_repaired() const;  // the file's cross-reference table was broken and rebuilt
    // True when the page tree lists pages that page_count() leaves out: page objects past what
    // the file's bytes hold real pages for, or one page listed over and over counted once. A copy
    // made from the pages read would show less than the file. Opened with open_as_claimed, false.
    bool pages_left_out() const;
    // The 0-based index of the first page whose content is missing from a repaired file (a file
    // cut short keeps its page tree but loses what the pages draw), or -1. Looks only at the
    // pages' dictionaries, so it is cheap; a file that needed no repair answers -1 at once.
    int first_damaged_page() const;
    // Every page (0-based, ascending) whose content is missing from a repaired file: objects of a
    // file cut short need not lie in page order, so pages past the first damaged one may still
    // draw. Empty for a file that needed no repair.
    std::vector<int> damaged_pages() const;

    // Size of the page as displayed (rotation and crop box applied), in points, without loading
    // the page. Throws PdfError (PageOutOfRange, Damaged).
    QSizeF page_size(int page_index) const;
    // page_size of every page in order, in time linear in the page count (a page tree with
    // thousands of pages under one node makes each single lookup walk them). When the tree cannot
    // be mapped as a whole, each page is looked up on its own and a page that cannot be found
    // gets an invalid QSizeF.
    std::vector<QSizeF> page_sizes() const;
    // The page's /Rotate normalised to 0, 90, 180 or 270.
    int page_rotation(int page_index) const;

    // The rules of the /PageLabels number tree ordered by start page; empty without one. A
    // damaged tree gives the rules that could be read.
    std::vector<PageLabelRule> page_label_rules() const;
    // The page's label (format_page_label over the rules); empty when it has none.
    QString page_label(int page_index) const;

    PdfMetadata metadata() const;
    // The catalog's XMP packet as stored (empty when there is none, it is not a stream or it is
    // larger than 1 MB). Never throws: a damaged packet reads as none.
    QByteArray xmp_metadata() const;
    std::vector<OutlineEntry> outline() const;

    // Throws PdfError (PageOutOfRange, Damaged).
    PdfPage page(int page_index, PageTime time = PageTime::Account) const;

    // Bounds every run over the pages of this handle (the look at a page as it loads, its text,
    // its drawings) at `most` when that is less than the page's budget; 0 lifts the bound. For a
    // caller that only glances at pages: a page that needs longer fails as one past its time
    // (PdfError::out_of_time), and since the stop says nothing of the page, no later run is
    // shortened for it.
    void limit_page_time(std::chrono::milliseconds most);

    // PdfPage::text() of one page, for readers of every page (indexing, search). Throws only
    // PageOutOfRange: a page that cannot be loaded comes back unread with the reason, one whose
    // text runs past its budget with the text ahead of the stop, and the document's other pages
    // still read.
    PageTextResult page_text(int page_index) const;

private:
    explicit PdfDocument(std::shared_ptr<detail::DocumentState> state);
    static PdfDocument open_document(const QString& path, bool walk_page_tree);
    std::shared_ptr<detail::DocumentState> _state;
};

// A loaded page. Keeps its document alive. The structured text is extracted once, on first use
// of text_page(), words(), text() or search(), and kept with the page.
class PdfPage {
public:
    int index() const;
    QRectF rect() const;   // (0, 0, width, height) in points
    int rotation() const;

    // The page rendered at `scale` pixels per point on both axes (dpi / 72), opaque RGB
    // (QImage::Format_RGB888), white background; the image records its resolution. An image is
    // never larger than 50 megapixels: a page that would be is rendered at the largest scale that
    // fits, and the recorded resolution is that scale's. A page whose drawing runs past the time
    // or work budget of one page throws PdfError (Damaged); one stopped by `cancel` (asked from
    // another thread, so it must be safe to call there) throws PdfError (Failed). Throws PdfError.
    QImage render(double scale, const std::function<bool()>& cancel = {}) const;
    QImage render_at_dpi(double dpi) const { return render(dpi / 72.0); }
    // The page drawn for reading its words at `scale`: render() of the whole page when that fits
    // the pixel limit at `scale`; otherwise only the area its drawing covers (drawn_area), at the
    // largest scale up to `scale` that fits. A page box far larger than what the page draws (a
    // damage of some files) would leave the drawing a few pixels wide in a render of the whole.
    // `area` is the part of the page (points, as rect()) the image shows. Throws as render().
    AreaImage render_drawn(double scale, const std::function<bool()>& cancel = {}) const;
    // The area of the page (points, as rect()) that its drawing marks, clipped by nothing: empty
    // for a page that draws nothing. Runs the page's drawing without pixels, under the budgets of
    // a drawing. Throws PdfError as render() does.
    QRectF drawn_area(const std::function<bool()>& cancel = {}) const;

    // Structured text with image blocks. A page whose reading runs past the time or work budget
    // of one page gives the text ahead of the stop (text_stop() says so); throws PdfError
    // (Damaged also for a page past the memory budget).
    TextPage text_page() const;
    // Empty once the page's text was read in full; otherwise why the reading stopped early, and
    // text_page(), words(), text() and search() hold what came before the stop.
    QString text_stop() const;
    std::vector<Word> words() const;
    // MuPDF's plain text: lines end with "\n", blocks are followed by an empty line.
    QString text() const;
    // Case-insensitive search in reading order; one hit per occurrence.
    std::vector<SearchHit> search(const QString& needle) const;
    // Image XObjects of the page and of the form XObjects it draws, each once.
    std::vector<PageImage> images() const;
    // The images of the page (as images() finds them, and those left out) that this document
    // draws from fewer samples than the file holds, or leaves out, because decoding them whole
    // would take more memory than its budget leaves. Reads the page's text to find where each
    // is drawn.
    std::vector<ReducedImage> reduced_images() const;
    // Whether the page is a scan that Tesseract has read already: it draws one picture over the
    // whole page and, besides, only Tesseract's invisible words (in its glyph-less font), or no
    // words where it read none. Never throws: a page that cannot be looked at is no such page.
    bool is_recognised_scan() const;

private:
    friend class PdfDocument;
    explicit PdfPage(std::shared_ptr<detail::PageState> state);
    std::vector<PageImage> collect_page_images(bool with_left_out) const;
    std::shared_ptr<detail::PageState> _state;
};

} // namespace velmoran::pdf
