#pragma once

// Shared pieces of the MuPDF adapter; private to src/pdf/. MuPDF types are only forward-declared
// here, the headers stay in the .cpp files.

#include "pdf/pdf_types.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <vector>

struct fz_context;
struct fz_device;
struct fz_page;
struct fz_stream;
struct pdf_document;
struct pdf_obj;

namespace velmoran::pdf::detail {

// What one context may allocate, and what it holds. `live` is read by the page budget's watching
// thread while the context's own thread allocates.
struct MemoryBudget {
    qint64 limit = 0;
    std::atomic<qint64> live{0};
    std::atomic<bool> refused{false}; // an allocation was refused since the flag was last cleared
};

// A fresh, independent MuPDF context (own allocator state, store and caches, no locks) whose
// warnings and errors go to the debug log, allocating at most document_memory_budget(). Throws
// PdfError when MuPDF cannot make one. Contexts from here are dropped with drop_context.
fz_context* new_context();
fz_context* new_context(qint64 limit);
void drop_context(fz_context* ctx);
MemoryBudget* memory_budget_of(fz_context* ctx);

// A failure caught in an fz_catch block. fz_try is setjmp-based: inside it only plain values are
// touched, the message is copied here, and the C++ exception is thrown after the block.
struct CaughtError {
    bool failed = false;
    int code = 0;
    char message[512] = {};

    void capture(fz_context* ctx);
    [[noreturn]] void raise(PdfErrorKind kind) const;
    QString text() const { return QString::fromUtf8(message); }
};

// Opens the PDF at `path` in `ctx` and checks that it can be read: throws PdfError (Unreadable,
// NotPdf, Damaged, PasswordRequired). The caller drops the returned document. With `read_ahead`
// the file is read in large blocks, so that objects lying near each other (a long page tree's
// pages) cost one read between them instead of one each; for documents that are only read.
pdf_document* open_pdf(fz_context* ctx, const QString& path, bool read_ahead = false);

// The objects a walk over a document's object graph has reached. Files may name one object from
// many places or loop back, so walks over trees the file describes (number trees, resources,
// outlines) take each object once. Made, used and dropped inside fz_try; new_visited throws a
// MuPDF error when out of memory.
struct VisitedObjects;
VisitedObjects* new_visited(fz_context* ctx, pdf_document* doc);
void drop_visited(fz_context* ctx, VisitedObjects* visited);
// Marks an indirect object and tells whether it was marked before. A reference beyond the table
// the set was made for counts as seen (it reads as null anyway). A direct object is never seen
// before: it sits inside exactly one parent, so only indirect references can share or loop.
bool seen_before(fz_context* ctx, VisitedObjects* visited, pdf_obj* obj);

// What MuPDF's Do operator makes of an XObject: a form whose /Subtype2 names another kind is drawn
// as that kind (an image, a PostScript fragment it passes over, ...).
enum class DrawnAs { Form, Image, Nothing };
DrawnAs drawn_as(fz_context* ctx, pdf_obj* xobject);

// Images that the page's drawing would decode outside the context's allocator (libjpeg and
// OpenJPEG allocate on their own) with more memory than the context's budget has left, as their
// headers declare them: a progressive JPEG's frame or a JPEG 2000 codestream of a few bytes can
// claim 30000 x 30000, and a real poster scanned at 600 dpi needs most of a gigabyte. Such an
// image is decoded at once at a reduced resolution that fits (a JPEG 2000 image by resolution
// levels, a JPEG one at an eighth of each side) and replaced in the document in memory by those
// samples; one that no such decoding fits is left out. Every later run over a page that shows
// it draws the page with the reduced image, or without it.
// The subtype a left-out image is given: MuPDF passes over an XObject of a kind it does not know.
inline constexpr char LEFT_OUT_IMAGE[] = "RefusedImage";
struct KeptImage {
    int xref = 0; // the image's object; for an inline image, the content stream holding it
    int width = 0;  // as the file declares it
    int height = 0;
    int kept_width = 0; // as it is drawn; 0 x 0 when it is left out
    int kept_height = 0;
    int inline_number = 0; // 1 for the first inline image replaced in that content stream, ...
};
struct RefusedImages {
    int count = 0; // left out
    int first_xref = 0;
    qint64 first_bytes = 0; // what decoding it whole would have taken
    int reduced = 0;
    KeptImage* kept = nullptr; // every image reduced or left out; fz_realloc'd, the caller frees it
    int kept_count = 0;
    int kept_capacity = 0;
    // Content streams whose inline images were not all looked at (time ran out, or reading the
    // content failed part way): a run over the page could meet one of them and decode it whole.
    int unexamined = 0;
    int first_unexamined_xref = 0;
    int out_of_time = 0; // of those, the ones whose look ran out of the page's time
};
// The entries of a resources dictionary that a content stream drawing with it can reach: those
// whose names the stream holds. A file's resources are often shared by every page, and list
// forms and images that only some pages draw. `keys` are sorted (strcmp), `used` marks each.
struct ResourceNames {
    const char** keys = nullptr;
    unsigned char* used = nullptr;
    int count = 0;
    bool all = false; // a name the look could not read whole: every entry counts as reached
};
// Marks the entry of `names` that the name `name` (`length` bytes, escapes resolved) names.
void note_name(ResourceNames* names, const char* name, size_t length);
// Looks at the images the page's drawing can reach through its resources (forms, patterns,
// Type 3 glyphs, a graphics state's soft mask and font, and annotation appearances included), and
// at the inline images of the content streams that draw them: an entry of a resources dictionary
// is reached when a stream drawing with that dictionary names it; `walked` keeps what was looked at across the pages of the document, so each
// object is looked at once, and `contents_walked` the same for the pages' own contents. Plain C
// inside the caller's fz_try; false when a damaged object ended the walk early (the images it
// reached are dealt with all the same).
bool refuse_oversized_images(fz_context* ctx, pdf_document* doc, pdf_obj* page, VisitedObjects* walked,
                             VisitedObjects* contents_walked, RefusedImages* refused);
// Makes room in `refused` for `more` kept images, before the images are changed: an image changed
// in memory is never left unrecorded.
void reserve_kept_images(fz_context* ctx, RefusedImages* refused, int more);
// An image decoded at a reduced resolution: 8-bit samples, interleaved, `components` a pixel.
// Allocated with the context (counted against its budget); the caller owns it.
struct ReducedPixels {
    unsigned char* samples = nullptr;
    int width = 0;
    int height = 0;
    int components = 0;
};
// Decodes the JPEG (`jpx` false) or JPEG 2000 image of the image dictionary `dict` (an XObject's,
// or an inline image's with `resources` naming its colour spaces) from its `encoded` data at a
// reduced resolution whose decoding takes at most `allowance` bytes. The samples are what MuPDF's
// decoder gives at full size, only fewer, to be read in the declared colour space with the
// declared decoding. False when no reduced decoding fits, and when the samples would not mean what
// they meant whole: a mask, a palette, or components that do not fit the declared colour space.
bool decode_reduced_image(fz_context* ctx, pdf_obj* dict, pdf_obj* resources, bool jpx, const unsigned char* encoded,
                          size_t size, qint64 allowance, ReducedPixels* out);
// What libjpeg would hold outside the context's allocator to decode the JPEG data `stm` reads
// (its whole coefficients when the image comes in several scans); 0 for a one-pass image or a
// header that cannot be read.
qint64 jpeg_decoder_bytes(fz_context* ctx, fz_stream* stm);
// Inline images (BI ... ID ... EI) of the content stream `contents` (a stream, or an array of
// them drawn as one) that MuPDF would decode outside the context's allocator with more than
// `allowance` bytes: each is replaced in the document in memory by its samples at a reduced
// resolution that fits, or removed, as image XObjects are; recorded in `refused` under the
// content stream's object. `resources` names the colour spaces the content stream draws with.
// An inline image's data ends where MuPDF's interpreter ends it, and everything else the content
// draws is kept as it was. The look at one content stream ends when a page's time budget has run
// out on the clock a page's reading is stopped by, or when reading the content fails part way: the
// edits found until then are made, and the stream is counted in `refused->unexamined`. Content
// that cannot be opened is passed over (logged), never ending the caller's walk.
// The time the look at one content stream may take on this thread while the scope lives, in place
// of the page's time budget: a page's look that ran out before is given less.
class LookTimeBudget {
public:
    explicit LookTimeBudget(std::chrono::milliseconds budget);
    ~LookTimeBudget();
    LookTimeBudget(const LookTimeBudget&) = delete;
    LookTimeBudget& operator=(const LookTimeBudget&) = delete;
    // The scope's budget, or the page's time budget outside any.
    static std::chrono::milliseconds current();

private:
    std::chrono::milliseconds _before;
};
// The same look marks in `names` (may be null) the resources' entries the stream names; a stream
// whose look was not finished may name more than it marked.
void bound_inline_images(fz_context* ctx, pdf_document* doc, pdf_obj* contents, pdf_obj* resources, qint64 allowance,
                         RefusedImages* refused, ResourceNames* names);
// Only the marking in `names`, for content whose inline images were looked at before: a stream
// that cannot be read through in the page's time is counted in `refused` as not looked at.
void note_names_drawn(fz_context* ctx, pdf_document* doc, pdf_obj* contents, RefusedImages* refused,
                      ResourceNames* names);
// Decodes the JPEG (`jpx` false) or JPEG 2000 image XObject from its `encoded` data (as the
// decoder reads it, the filters in front of it applied) at a reduced resolution whose decoding
// takes at most `allowance` bytes and puts the samples in its place; fills the kept size. False,
// the image untouched, when no reduced decoding fits or the image is of a kind not decoded so.
bool reduce_oversized_image(fz_context* ctx, pdf_document* doc, pdf_obj* image, bool jpx, const unsigned char* encoded,
                            size_t size, qint64 allowance, KeptImage* kept);

// No document holds more pages than this; a tree that names more is cut there.
inline constexpr int PAGE_COUNT_LIMIT = 100'000'000;

// Counts the pages a walk of the page tree finds, each node once, in time linear in the tree's
// objects, whatever the tree's /Count entries claim. A page object listed again counts again,
// unless such repeats outnumber the distinct pages (and a thousand): then each page counts once.
// Distinct page objects count up to what the file's bytes can hold as real pages (ten thousand at
// least; two hundred and fifty-six bytes a page beyond): the walk ends there.
// When a count differs from what was found (or a node is named twice, or repeats were dropped),
// the document's tree is replaced in memory by one node listing the found pages, so MuPDF's page
// numbers are the walk's. Answers -1 when the catalog has no page tree to walk (MuPDF's own count
// stands). `*left_out` is set when the count is short of the pages the tree lists: the walk ended
// at a bound, or repeated listings were dropped. Throws PdfError (Damaged) when MuPDF fails on
// the way.
int settle_page_tree(fz_context* ctx, pdf_document* doc, bool* left_out);

// Rules of the document's /PageLabels number tree, ordered by start page.
std::vector<PageLabelRule> read_page_label_rules(fz_context* ctx, pdf_document* doc);

// A page recognised by Tesseract carries its words in Tesseract's glyph-less font, invisible, over
// the picture of the page. `fonts_are_glyphless` tells whether the page's fonts are that font and
// nothing else (at least one); the device, run over the page's contents, whether the page draws
// one opaque image over (nearly) all of the page's area and besides only invisible words in it:
// nothing a reading of the page's picture would add to or lose. Plain C inside the caller's fz_try.
bool fonts_are_glyphless(fz_context* ctx, pdf_obj* page);
fz_device* new_scan_layer_device(fz_context* ctx, fz_page* page);
bool scan_layer_found(fz_device* dev);

// MuPDF paints a shading (a triangle mesh, or the triangles it makes of any other kind) in one
// go, heeding no cookie, and also where no device of ours sees it: a Type 3 glyph is painted by a
// draw device MuPDF makes for the glyph's image. The core is linked so that MuPDF's walk over the
// triangles of every shading it paints comes through this adapter (src/CMakeLists.txt): while a
// scope lives on this thread, each triangle first looks at the scope's `abort` (a cookie's), and
// once that is set the painting ends between two triangles with MuPDF's abort error. Without a
// scope, painting goes on as MuPDF does it.
class ShadingStop {
public:
    explicit ShadingStop(const volatile int* abort);
    ~ShadingStop();
    ShadingStop(const ShadingStop&) = delete;
    ShadingStop& operator=(const ShadingStop&) = delete;

private:
    const volatile int* _previous;
};

} // namespace velmoran::pdf::detail
