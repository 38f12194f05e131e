/*
 * Builds a PDF in memory, or changes one read from disk, through MuPDF; nothing reaches a file
 * until the save call. One WriterState owns the context, the target document and a small cache of
 * open source documents, and the public methods work on that shared state. They generally check
 * their arguments and prepare Qt data first, then make their MuPDF calls in a guarded body whose
 * failures come out as PdfError. Appending adds pages at the end, while the other page methods
 * address pages by 0-based index, so a page must be placed before text, an image or an outline
 * entry can refer to it.
 */
#include "pdf/pdf_writer.h"

#include "pdf/mupdf_support.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmoran::pdf {

namespace {

// Bounds how many source documents stay open at once; WriterState::source closes the least
// recently used one to make room for another.
constexpr size_t MAX_OPEN_SOURCES = 8;
// About 4.6 * 10^18, a figure no real document reaches, so in practice a writer's context has no
// cap.
constexpr qint64 WRITER_MEMORY_LIMIT = std::numeric_limits<qint64>::max() / 2;
// A story that places nothing on a fresh page would never end; so would a runaway one.
constexpr int MAX_HTML_PAGES = 20000;
// The font size, in points, that a story starts from; relative CSS sizes such as 2em count from it
// until the style sheet sets another size.
constexpr float HTML_EM = 12.0f;

// Text for a Helvetica /WinAnsiEncoding string: Windows-1252 bytes, PDF string escapes.
QByteArray pdf_literal(const QString& text)
{
    // The result carries its own parentheses and can stand directly before Tj. For "é(" the bytes
    // are 233 and 40, which gives (\351\() as the finished literal.
    QByteArray out("(");
    // Going by code points and not by UTF-16 units means that a character outside the basic plane
    // becomes one '?' and not two.
    for (char32_t c : text.toUcs4()) {
        int byte = fz_windows_1252_from_unicode(static_cast<int>(c));
        if (byte < 0)
            byte = '?';
        if (byte == '(' || byte == ')' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 32 || byte > 126) {
            // The octal code is padded to three digits because a PDF reader takes up to three: a
            // tab written as \11 and followed by the digit 5 would be read as the single code
            // \115.
            out += QByteArray("\\") + QByteArray::number(byte, 8).rightJustified(3, '0');
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += ')';
    return out;
}

QByteArray real(double value)
{
    // Fixed notation with a dot whatever the locale: PDF numbers allow no exponent, so a small
    // value such as 0.00001 has to come out as 0.0000 and not as 1e-05.
    return QByteArray::number(value, 'f', 4);
}

// Appends the page's content streams, in their order, to `contents`. Raises through MuPDF.
void push_page_contents(fz_context* ctx, pdf_obj* page, pdf_obj* contents)
{
    // /Contents may be missing, a single stream or an array of streams. An array is copied entry
    // by entry, since a nested array would not be valid page contents. The entries are pushed as
    // references, so the streams themselves are shared and not duplicated.
    pdf_obj* old = pdf_dict_get(ctx, page, PDF_NAME(Contents));
    if (pdf_is_array(ctx, old)) {
        for (int i = 0; i < pdf_array_len(ctx, old); ++i)
            pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
    } else if (old != nullptr) {
        pdf_array_push(ctx, contents, old);
    }
}

// Runs `body` in an fz_try block, then `cleanup` whatever happened, and raises a caught MuPDF
// error as a PdfError of `kind`. fz_try is setjmp-based: the body touches plain values only. What
// the body sets lives in the caller's frame, never in this one (which is not inlined), so it needs
// no fz_var and reads back right in `cleanup` after a jump.
template <typename Body, typename Cleanup>
[[gnu::noinline]] void run_guarded(fz_context* ctx, PdfErrorKind kind, const Body& body, const Cleanup& cleanup)
{
    // The error is only recorded inside fz_catch and raised after it. A C++ exception thrown from
    // within the try blocks would leave MuPDF's own exception stack out of step. For the same
    // reason bodies must not throw C++ exceptions or create objects with destructors, which a
    // longjmp would skip.
    detail::CaughtError error;
    fz_try(ctx)
    {
        body();
    }
    fz_always(ctx)
    {
        cleanup();
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        error.raise(kind);
}

template <typename Body>
void run_guarded(fz_context* ctx, PdfErrorKind kind, const Body& body)
{
    run_guarded(ctx, kind, body, [] {});
}

} // namespace

namespace detail {

// One open source document with the graft map that ties it to the target. The map remembers which
// objects were already copied, so a font used by many pages of one source lands in the target once
// as long as the same map is used.
struct WriterSource {
    QString key;
    pdf_document* doc = nullptr;
    pdf_graft_map* map = nullptr;
    int page_count = 0;
};

// Everything a PdfWriter owns. It cannot be copied, because its raw MuPDF pointers are released by
// the destructor and a copy would release them twice.
struct WriterState {
    fz_context* ctx = nullptr;
    pdf_document* doc = nullptr;
    std::vector<WriterSource> sources; // least recently used first
    pdf_obj* helvetica = nullptr;      // indirect reference, created on first use
    // The serials only grow, across pages and calls, so that new resource names rarely need a
    // second try; the loops that use them still check each page's table, as an edited file may
    // already hold such a name.
    int font_serial = 0;
    int image_serial = 0;

    WriterState() = default;
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;
    ~WriterState()
    {
        // The order matters: graft maps hold on to the target document, so the sources go first,
        // then the font object, then the document. The context comes last because every other
        // release needs it.
        close_sources();
        pdf_drop_obj(ctx, helvetica);
        if (doc != nullptr)
            fz_drop_document(ctx, &doc->super);
        if (ctx != nullptr)
            drop_context(ctx);
    }

    // Releases the map before the document it copies from, and clears both pointers. The entry
    // itself stays in the vector, so the caller has to erase it.
    void drop_source(WriterSource& source)
    {
        pdf_drop_graft_map(ctx, source.map);
        fz_drop_document(ctx, &source.doc->super);
        source.map = nullptr;
        source.doc = nullptr;
    }

    void close_sources()
    {
        for (WriterSource& source : sources)
            drop_source(source);
        sources.clear();
    }

    // Returns the open source for a path, opening it when needed, and moves it to the back of the
    // list as the most recently used. The reference holds only until the next call of source() or
    // close_sources(), since both may move or erase entries.
    WriterSource& source(const QString& path)
    {
        const QFileInfo info(path);
        // The canonical path lets a symbolic link and its target share one entry. It is empty for
        // a file that does not exist, hence the absolute path in that case, which leaves it to
        // open_pdf to report the failure.
        const QString key = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].key == key) {
                // Rotates the found entry to the end and keeps the order of the others: with A, B,
                // C open, asking for A leaves B, C, A, and B is the next to be closed.
                std::rotate(sources.begin() + static_cast<long>(i), sources.begin() + static_cast<long>(i) + 1,
                            sources.end());
                return sources.back();
            }
        }
        // Room is made before opening, so no more than MAX_OPEN_SOURCES are open at a time. A
        // source that was closed here can be asked for again, but it gets a new map, and objects
        // its pages share are then copied into the target a second time.
        if (sources.size() >= MAX_OPEN_SOURCES) {
            drop_source(sources.front());
            sources.erase(sources.begin());
        }
        WriterSource fresh;
        fresh.key = key;
        fresh.doc = open_pdf(ctx, path);
        pdf_document* source_doc = fresh.doc;
        pdf_document* target = doc;
        pdf_graft_map* map = nullptr;
        int pages = 0;
        CaughtError error;
        // Both locals change inside fz_try in this same frame, so without fz_var their values
        // would be undefined after a jump to fz_catch.
        fz_var(map);
        fz_var(pages);
        fz_try(ctx)
        {
            pages = pdf_count_pages(ctx, source_doc);
            map = pdf_new_graft_map(ctx, target);
        }
        fz_catch(ctx)
        {
            error.capture(ctx);
        }
        // The fresh source is not in the list yet, so nothing else would release it; the document
        // has to be dropped here before the error leaves the function.
        if (error.failed) {
            pdf_drop_graft_map(ctx, map);
            fz_drop_document(ctx, &source_doc->super);
            error.raise(PdfErrorKind::Damaged);
        }
        fresh.map = map;
        fresh.page_count = pages;
        sources.push_back(fresh);
        return sources.back();
    }

    int page_count() const
    {
        int pages = 0;
        run_guarded(ctx, PdfErrorKind::Failed, [&] { pages = pdf_count_pages(ctx, doc); });
        return pages;
    }

    // Valid indexes run from 0 to the page count less one, counted afresh on each call because
    // appending changes it. On a document without pages every index is refused.
    void check_index(int page_index) const
    {
        const int pages = page_count();
        if (page_index < 0 || page_index >= pages)
            throw PdfError(PdfErrorKind::PageOutOfRange,
                           QStringLiteral("Page %1 is outside the document (%2 pages)").arg(page_index).arg(pages));
    }
};

} // namespace detail

PdfWriter::PdfWriter() : _state(std::make_unique<detail::WriterState>())
{
    // A document being written holds every page placed so far (a long scan's searchable copy
    // holds all its page images until it is saved): the reading cap is not for it.
    _state->ctx = detail::new_context(WRITER_MEMORY_LIMIT);
    // The context is already stored in the state, so if creating the document throws, the
    // destruction of _state releases it.
    fz_context* ctx = _state->ctx;
    pdf_document* doc = nullptr;
    run_guarded(ctx, PdfErrorKind::Failed, [&] { doc = pdf_create_document(ctx); });
    _state->doc = doc;
}

PdfWriter::PdfWriter(std::unique_ptr<detail::WriterState> state) : _state(std::move(state)) {}

PdfWriter PdfWriter::edit(const QString& path)
{
    // The state is filled step by step under a unique_ptr, so a file that cannot be opened still
    // has its context released. From here on an edited document is treated like a new one, with no
    // font and no sources yet.
    auto state = std::make_unique<detail::WriterState>();
    state->ctx = detail::new_context(WRITER_MEMORY_LIMIT);
    state->doc = detail::open_pdf(state->ctx, path);
    return PdfWriter(std::move(state));
}

// Defaulted here, where WriterState is a complete type, as the unique_ptr needs for deleting it. A
// moved-from writer has no state and may only be destroyed or assigned to.
PdfWriter::PdfWriter(PdfWriter&&) noexcept = default;
PdfWriter& PdfWriter::operator=(PdfWriter&&) noexcept = default;
PdfWriter::~PdfWriter() = default;

int PdfWriter::page_count() const
{
    return _state->page_count();
}

// Gives the size as displayed: the page's box is put through its transform, so a 612 x 792 page
// with a quarter turn reports 792 x 612.
QSizeF PdfWriter::page_size(int page_index) const
{
    _state->check_index(page_index);
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_rect bounds = fz_empty_rect;
    run_guarded(ctx, PdfErrorKind::Failed, [&] {
        fz_rect box;
        fz_matrix ctm;
        pdf_page_obj_transform(ctx, pdf_lookup_page_obj(ctx, doc, page_index), &box, &ctm);
        bounds = fz_transform_rect(box, ctm);
    });
    return QSizeF(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
}

int PdfWriter::source_page_count(const QString& source_path)
{
    return _state->source(source_path).page_count;
}

// Copies pages `first` to `last`, both 0-based and inclusive, to the end of the target. A negative
// `last` means the source's final page: with 5 pages, 2 and -1 copy pages 2, 3 and 4.
void PdfWriter::append_pages(const QString& source_path, int first, int last)
{
    detail::WriterSource& source = _state->source(source_path);
    if (last < 0)
        last = source.page_count - 1;
    // The whole range is checked before the first page is copied, so a bad range leaves the target
    // unchanged. An empty source is refused for any `first`.
    if (first < 0 || first >= source.page_count || last < first || last >= source.page_count)
        throw PdfError(PdfErrorKind::PageOutOfRange, QStringLiteral("Pages %1 to %2 are outside %3 (%4 pages)")
                                                         .arg(first)
                                                         .arg(last)
                                                         .arg(source_path)
                                                         .arg(source.page_count));
    fz_context* ctx = _state->ctx;
    pdf_graft_map* map = source.map;
    pdf_document* source_doc = source.doc;
    run_guarded(ctx, PdfErrorKind::Failed, [&] {
        // The target index -1 appends. When a page fails, the pages copied before it stay in the
        // target.
        for (int page = first; page <= last; ++page)
            pdf_graft_mapped_page(ctx, map, -1, source_doc, page);
    });
}

void PdfWriter::close_sources()
{
    _state->close_sources();
}

namespace {

// Places the story on new pages; `single_page` stops after one page. Returns the pages added;
// `*complete` tells whether the whole story was placed.
int place_story(fz_context* ctx, pdf_document* doc, const QByteArray& html, const QByteArray& css, fz_rect mediabox,
                fz_rect where, bool single_page, bool* complete, detail::CaughtError& error)
{
    fz_buffer* buffer = nullptr;
    fz_story* story = nullptr;
    fz_device* device = nullptr;
    pdf_obj* resources = nullptr;
    fz_buffer* contents = nullptr;
    pdf_obj* page = nullptr;
    int pages = 0;
    int more = 1;
    const char* html_data = html.constData();
    const size_t html_length = static_cast<size_t>(html.size());
    const char* css_data = css.constData();
    // Unlike the bodies given to run_guarded, this try block shares its frame with the variables
    // it changes, so each one needs fz_var for the cleanup to see its real value.
    fz_var(buffer);
    fz_var(story);
    fz_var(device);
    fz_var(resources);
    fz_var(contents);
    fz_var(page);
    fz_var(pages);
    fz_var(more);
    fz_try(ctx)
    {
        buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(html_data), html_length);
        story = fz_new_story(ctx, buffer, css_data, HTML_EM, nullptr);
        int empty_pages = 0;
        while (more) {
            fz_rect filled = fz_empty_rect;
            // Lays out the next part of the story in `where` and returns nonzero while some is
            // left. Each placing must be followed by its drawing before the next one, because
            // fz_draw_story draws only what was placed last.
            more = fz_place_story(ctx, story, where, &filled);
            // One page that takes in nothing is let through; a second one with content still
            // waiting raises an error, as the loop might otherwise add blank pages up to the page
            // limit. The count covers the whole story and is not reset by a filled page.
            if (more && fz_is_empty_rect(filled) && ++empty_pages > 1)
                fz_throw(ctx, FZ_ERROR_GENERIC, "HTML content does not fit on a page");
            if (pages >= MAX_HTML_PAGES)
                fz_throw(ctx, FZ_ERROR_GENERIC, "HTML content needs more than %d pages", MAX_HTML_PAGES);
            device = pdf_page_write(ctx, doc, mediabox, &resources, &contents);
            fz_draw_story(ctx, story, device, fz_identity);
            // Closing finishes the content stream, so it has to happen before `contents` goes into
            // a page. Here and below each pointer is cleared right after its drop, so that
            // fz_always does not release it again when a later step fails.
            fz_close_device(ctx, device);
            fz_drop_device(ctx, device);
            device = nullptr;
            // pdf_add_page only creates the page object; it joins the document with
            // pdf_insert_page, where -1 means after the last page. Pages inserted before an error
            // stay in the document.
            page = pdf_add_page(ctx, doc, mediabox, 0, resources, contents);
            pdf_insert_page(ctx, doc, -1, page);
            pdf_drop_obj(ctx, page);
            page = nullptr;
            pdf_drop_obj(ctx, resources);
            resources = nullptr;
            fz_drop_buffer(ctx, contents);
            contents = nullptr;
            ++pages;
            if (single_page)
                break;
        }
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
        pdf_drop_obj(ctx, page);
        pdf_drop_obj(ctx, resources);
        fz_drop_buffer(ctx, contents);
        fz_drop_story(ctx, story);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx)
    {
        // The error is handed back and not raised here. Callers have to look at it before they use
        // the count or `*complete`.
        error.capture(ctx);
    }
    *complete = more == 0;
    return pages;
}

fz_rect page_box(QSizeF size)
{
    return fz_make_rect(0.0f, 0.0f, static_cast<float>(size.width()), static_cast<float>(size.height()));
}

void check_page_size(QSizeF size)
{
    // The negated comparisons also refuse NaN, for which every ordinary comparison is false. The
    // upper bound of 14400 points is 200 inches.
    if (!(size.width() > 0.0) || !(size.height() > 0.0) || size.width() > 14400.0 || size.height() > 14400.0)
        throw PdfError(PdfErrorKind::Failed,
                       QStringLiteral("Invalid page size %1 x %2").arg(size.width()).arg(size.height()));
}

} // namespace

int PdfWriter::append_html_pages(const QString& html, const QString& css, QSizeF page_size, QMarginsF margins)
{
    check_page_size(page_size);
    // The area the text flows in, the same on each page: a 600 x 800 page with margins of 50
    // leaves 50, 50 to 550, 750. Margins that use up the width or height are refused below.
    const QRectF area = QRectF(QPointF(0, 0), page_size).marginsRemoved(margins);
    if (!(area.width() > 0.0) || !(area.height() > 0.0))
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("The margins leave no room on the page"));
    const fz_rect where = fz_make_rect(static_cast<float>(area.left()), static_cast<float>(area.top()),
                                       static_cast<float>(area.right()), static_cast<float>(area.bottom()));
    bool complete = false;
    detail::CaughtError error;
    const int pages = place_story(_state->ctx, _state->doc, html.toUtf8(), css.toUtf8(), page_box(page_size), where,
                                  false, &complete, error);
    if (error.failed)
        error.raise(PdfErrorKind::Failed);
    return pages;
}

// Adds exactly one page on success, even when the story is too long for `box`; false then tells
// the caller that the rest was not placed. A box too small for the first piece gives a page
// without content and false, not an error.
bool PdfWriter::append_html_page(const QString& html, const QString& css, QSizeF page_size, QRectF box)
{
    check_page_size(page_size);
    if (!(box.width() > 0.0) || !(box.height() > 0.0))
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("The HTML box has no area"));
    const fz_rect where = fz_make_rect(static_cast<float>(box.left()), static_cast<float>(box.top()),
                                       static_cast<float>(box.right()), static_cast<float>(box.bottom()));
    bool complete = false;
    detail::CaughtError error;
    place_story(_state->ctx, _state->doc, html.toUtf8(), css.toUtf8(), page_box(page_size), where, true, &complete,
                error);
    if (error.failed)
        error.raise(PdfErrorKind::Failed);
    return complete;
}

void PdfWriter::insert_text(int page_index, QPointF origin, const QString& text, double font_size, const QColor& color)
{
    _state->check_index(page_index);
    if (!(font_size > 0.0) || !std::isfinite(font_size))
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("Invalid font size %1").arg(font_size));
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    // The strings are built before the guarded body, which may only use their raw bytes: a jump
    // out of it would skip the destructors of any QByteArray made inside.
    const QByteArray literal = pdf_literal(text);
    const QByteArray colour = real(color.redF()) + ' ' + real(color.greenF()) + ' ' + real(color.blueF());
    const QByteArray size = real(font_size);
    const float x = static_cast<float>(origin.x());
    const float y = static_cast<float>(origin.y());
    // A reference into the state, so the font object made in the body is kept for later calls and
    // released by the WriterState, not by the cleanup below.
    pdf_obj*& helvetica = _state->helvetica;
    int& font_serial = _state->font_serial;
    fz_matrix page_ctm = fz_identity;
    run_guarded(ctx, PdfErrorKind::Failed, [&] {
        fz_rect mediabox;
        pdf_page_obj_transform(ctx, pdf_lookup_page_obj(ctx, doc, page_index), &mediabox, &page_ctm);
    });
    // The text matrix that puts an upright glyph at `origin` of the page as displayed.
    const fz_matrix tm = fz_concat(fz_make_matrix(1, 0, 0, -1, x, y), fz_invert_matrix(page_ctm));
    // On an upright page 792 points high, origin (72, 100) gives the matrix 1 0 0 1 72 692: y is
    // counted from the bottom and the glyphs stand upright. On a turned page the inverse transform
    // turns the text back, so it still reads level. The leading space separates the size from the
    // font name put before it.
    const QByteArray operators = QByteArray(" ") + size + " Tf\n" + colour + " rg\n" + real(tm.a) + ' ' + real(tm.b)
        + ' ' + real(tm.c) + ' ' + real(tm.d) + ' ' + real(tm.e) + ' ' + real(tm.f) + " Tm\n" + literal + " Tj\nET\nQ\n";
    const char* operator_data = operators.constData();

    fz_buffer* buffer = nullptr;
    pdf_obj* stream = nullptr;
    pdf_obj* contents = nullptr;
    const auto write = [&] {
        pdf_obj* page = pdf_lookup_page_obj(ctx, doc, page_index);

        // One Helvetica object serves all pages of the document. It is a standard font that needs
        // no embedded file, and its encoding has to stay WinAnsi to match the bytes pdf_literal
        // writes.
        if (helvetica == nullptr) {
            helvetica = pdf_add_new_dict(ctx, doc, 4);
            pdf_dict_put(ctx, helvetica, PDF_NAME(Type), PDF_NAME(Font));
            pdf_dict_put(ctx, helvetica, PDF_NAME(Subtype), PDF_NAME(Type1));
            pdf_dict_put_name(ctx, helvetica, PDF_NAME(BaseFont), "Helvetica");
            pdf_dict_put(ctx, helvetica, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
        }
        // The page gets resources of its own when it inherits them, so that other pages stay as
        // they are.
        pdf_obj* resources = pdf_dict_get(ctx, page, PDF_NAME(Resources));
        if (resources == nullptr) {
            pdf_obj* inherited = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
            resources = inherited != nullptr ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, doc, 2);
            pdf_dict_put_drop(ctx, page, PDF_NAME(Resources), resources);
        }
        // This points into the dictionary the page now holds; the page owns it, so it is not
        // dropped here.
        pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
        if (fonts == nullptr)
            fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 2);
        char font_name[32];
        const char* chosen = nullptr;
        // Looks for a name the page already has for this font, so repeated calls add one entry per
        // page and not one per text. pdf_objcmp returns 0 for equal objects, and a name too long
        // for the buffer is passed over.
        for (int i = 0; i < pdf_dict_len(ctx, fonts) && chosen == nullptr; ++i)
            if (!pdf_objcmp(ctx, pdf_dict_get_val(ctx, fonts, i), helvetica)
                && strlen(pdf_to_name(ctx, pdf_dict_get_key(ctx, fonts, i))) < sizeof(font_name))
                chosen = pdf_to_name(ctx, pdf_dict_get_key(ctx, fonts, i));
        if (chosen == nullptr) {
            // Tries VHelv0, VHelv1 and so on until the page's font table has no such name;
            // overwriting a taken one would change the font of existing text.
            do {
                fz_snprintf(font_name, sizeof(font_name), "VHelv%d", font_serial++);
            } while (pdf_dict_gets(ctx, fonts, font_name) != nullptr);
            pdf_dict_puts(ctx, fonts, font_name, helvetica);
        } else {
            fz_strlcpy(font_name, chosen, sizeof(font_name));
        }

        // Earlier content may leave the graphics state changed: wrap it in q ... Q first.
        buffer = fz_new_buffer(ctx, 256);
        // The first Q closes the q of the opening stream, which restores the initial graphics
        // state after the old content. The page then reads: q, old streams, Q q BT ... ET Q.
        // Another call wraps all of that again, and the pairs stay balanced.
        fz_append_string(ctx, buffer, "Q\nq\nBT\n/");
        fz_append_string(ctx, buffer, font_name);
        fz_append_string(ctx, buffer, operator_data);
        stream = pdf_add_stream(ctx, doc, buffer, nullptr, 0);
        fz_drop_buffer(ctx, buffer);
        // Cleared before the next allocation: if that one fails, the cleanup would otherwise drop
        // the same buffer twice.
        buffer = nullptr;
        buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>("q\n"), 2);
        pdf_obj* opening = pdf_add_stream(ctx, doc, buffer, nullptr, 0);

        contents = pdf_new_array(ctx, doc, 4);
        pdf_array_push_drop(ctx, contents, opening);
        push_page_contents(ctx, page, contents);
        pdf_array_push(ctx, contents, stream);
        // The new array replaces the old contents as the last step, so a failure before it leaves
        // the page's drawing as it was.
        pdf_dict_put(ctx, page, PDF_NAME(Contents), contents);
    };
    run_guarded(ctx, PdfErrorKind::Failed, write, [&] {
        fz_drop_buffer(ctx, buffer);
        pdf_drop_obj(ctx, stream);
        pdf_drop_obj(ctx, contents);
    });
}

// Places the image beneath what the page already draws, stretched over its MediaBox. Pixels are
// prepared with Qt first, as JPEG data, packed bits or plain rows, and the guarded body turns them
// into an image object.
void PdfWriter::underlay_page_image(int page_index, const QImage& image, PageImageEncoding encoding, int jpeg_quality)
{
    _state->check_index(page_index);
    if (image.isNull())
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("No image to place on page %1").arg(page_index + 1));
    // Bilevel goes through grey samples too, since its threshold needs one value per pixel. After
    // the conversion a pixel is one byte or three, which the copying below relies on.
    const bool grey = encoding == PageImageEncoding::Bilevel || image.format() == QImage::Format_Grayscale8;
    const QImage pixels = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    const int width = pixels.width();
    const int height = pixels.height();
    QByteArray encoded;
    if (encoding == PageImageEncoding::Jpeg) {
        QBuffer sink(&encoded);
        sink.open(QIODevice::WriteOnly);
        if (!pixels.save(&sink, "JPEG", std::clamp(jpeg_quality, 0, 100)))
            throw PdfError(PdfErrorKind::Failed, QStringLiteral("Cannot encode the image of page %1").arg(page_index + 1));
    } else if (encoding == PageImageEncoding::Bilevel) {
        // Packed rows, most significant bit first, a set bit white: the samples of a one-bit
        // DeviceGray image.
        const int stride = (width + 7) / 8;
        // Starts all black and sets a bit for each sample of 128 or more. A row 10 pixels wide
        // takes 2 bytes, and its last pixel, x = 9, is bit 0x40 of the second one.
        encoded = QByteArray(qsizetype(stride) * height, '\0');
        for (int y = 0; y < height; ++y) {
            const uchar* row = pixels.constScanLine(y);
            auto* out = reinterpret_cast<uchar*>(encoded.data()) + qsizetype(y) * stride;
            for (int x = 0; x < width; ++x)
                if (row[x] >= 128)
                    out[x >> 3] |= uchar(0x80 >> (x & 7));
        }
    }
    const char* encoded_data = encoded.constData();
    const size_t encoded_size = size_t(encoded.size());
    int& image_serial = _state->image_serial;
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_buffer* buffer = nullptr;
    fz_compressed_buffer* compressed = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_image* picture = nullptr;
    pdf_obj* reference = nullptr;
    pdf_obj* stream = nullptr;
    pdf_obj* contents = nullptr;
    const auto place = [&] {
        if (encoding == PageImageEncoding::Jpeg) {
            buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(encoded_data), encoded_size);
            // The image keeps the JPEG data as encoded, so adding it to the document does not
            // compress it a second time.
            picture = fz_new_image_from_buffer(ctx, buffer);
        } else if (encoding == PageImageEncoding::Bilevel) {
            compressed = fz_malloc_struct(ctx, fz_compressed_buffer);
            compressed->buffer =
                fz_compress_ccitt_fax_g4(ctx, reinterpret_cast<const unsigned char*>(encoded_data), width, height);
            compressed->params.type = FZ_IMAGE_FAX;
            // A negative k stands for Group 4 coding and has to agree with the encoder called
            // above; black_is_1 = 0 likewise agrees with the packed rows, where a clear bit is
            // black.
            compressed->params.u.fax.k = -1;
            compressed->params.u.fax.columns = width;
            compressed->params.u.fax.rows = height;
            compressed->params.u.fax.end_of_block = 1;
            compressed->params.u.fax.black_is_1 = 0;
            fz_compressed_buffer* handed = compressed;
            compressed = nullptr; // the image owns it from here, also when making it fails
            picture = fz_new_image_from_compressed_buffer(ctx, width, height, 1, fz_device_gray(ctx), 0, 0, 0, 0,
                                                          nullptr, nullptr, handed, nullptr);
        } else {
            pixmap = fz_new_pixmap(ctx, grey ? fz_device_gray(ctx) : fz_device_rgb(ctx), width, height, nullptr, 0);
            // Rows are copied one at a time because the two sides pad differently: 5 RGB pixels
            // are 15 bytes, while a QImage row is rounded up to 16.
            const int row_bytes = width * (grey ? 1 : 3);
            for (int y = 0; y < height; ++y)
                memcpy(pixmap->samples + size_t(y) * pixmap->stride, pixels.constScanLine(y), size_t(row_bytes));
            picture = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
        }
        reference = pdf_add_image(ctx, doc, picture);

        pdf_obj* page = pdf_lookup_page_obj(ctx, doc, page_index);
        const fz_rect box = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox)));
        // Resources of the page's own, with an XObject table of its own: a shared table would
        // give the name to every page that uses it.
        pdf_obj* inherited = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
        pdf_obj* resources = inherited != nullptr ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, doc, 2);
        pdf_dict_put_drop(ctx, page, PDF_NAME(Resources), resources);
        pdf_obj* old_table = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
        pdf_obj* table = old_table != nullptr ? pdf_copy_dict(ctx, old_table) : pdf_new_dict(ctx, doc, 1);
        pdf_dict_put_drop(ctx, resources, PDF_NAME(XObject), table);
        char name[32];
        // Skips names the copied table already holds, so an image the page draws under VImg0 is
        // not replaced by this one.
        do {
            fz_snprintf(name, sizeof(name), "VImg%d", image_serial++);
        } while (pdf_dict_gets(ctx, table, name) != nullptr);
        pdf_dict_puts(ctx, table, name, reference);

        fz_drop_buffer(ctx, buffer);
        buffer = nullptr;
        buffer = fz_new_buffer(ctx, 96);
        // An image is drawn in the unit square, so the matrix scales it to the box and moves it to
        // the box's corner: for 0 0 595 842 it reads 595 0 0 842 0 0. The q and Q keep this
        // scaling away from the content that follows.
        fz_append_printf(ctx, buffer, "q %g 0 0 %g %g %g cm /%s Do Q\n", box.x1 - box.x0, box.y1 - box.y0, box.x0,
                         box.y0, name);
        stream = pdf_add_stream(ctx, doc, buffer, nullptr, 0);
        contents = pdf_new_array(ctx, doc, 4);
        // The image comes first in the array because later streams paint over earlier ones; that
        // is what puts it under the page's text.
        pdf_array_push(ctx, contents, stream);
        push_page_contents(ctx, page, contents);
        pdf_dict_put(ctx, page, PDF_NAME(Contents), contents);
    };
    run_guarded(ctx, PdfErrorKind::Failed, place, [&] {
        fz_drop_buffer(ctx, buffer);
        fz_drop_compressed_buffer(ctx, compressed);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_image(ctx, picture);
        pdf_drop_obj(ctx, reference);
        pdf_drop_obj(ctx, stream);
        pdf_drop_obj(ctx, contents);
    });
}

void PdfWriter::set_page_box(int page_index, const QRectF& box)
{
    _state->check_index(page_index);
    // isValid() asks for a width and height above zero; the other tests refuse infinite or NaN
    // edges, which have no form in a PDF.
    if (!box.isValid() || !std::isfinite(box.left()) || !std::isfinite(box.top()) || !std::isfinite(box.right())
        || !std::isfinite(box.bottom()))
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("No page box to set on page %1").arg(page_index + 1));
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    run_guarded(ctx, PdfErrorKind::Failed, [&] {
        pdf_obj* page = pdf_lookup_page_obj(ctx, doc, page_index);
        // The box is written in the PDF's own coordinates, where y grows upwards: top() becomes
        // the lower edge and bottom() the upper one.
        pdf_dict_put_rect(ctx, page, PDF_NAME(MediaBox),
                          fz_make_rect(float(box.left()), float(box.top()), float(box.right()), float(box.bottom())));
        // A CropBox left on the page would still limit what is shown and could hide part of the
        // new box.
        pdf_dict_del(ctx, page, PDF_NAME(CropBox));
    });
}

void PdfWriter::set_page_rotation(int page_index, int degrees)
{
    _state->check_index(page_index);
    // Brings any turn into 0 to 359, negative ones included, as % keeps the sign in C++: -90
    // becomes 270 and 450 becomes 90. The result replaces the page's rotation and is not added to
    // it.
    const int normalised = ((degrees % 360) + 360) % 360;
    if (normalised % 90 != 0)
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("A page turn of %1 degrees is not a quarter turn").arg(degrees));
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    run_guarded(ctx, PdfErrorKind::Failed,
                [&] { pdf_dict_put_int(ctx, pdf_lookup_page_obj(ctx, doc, page_index), PDF_NAME(Rotate), normalised); });
}

void PdfWriter::set_metadata(const PdfMetadata& metadata)
{
    // KEYS and `values` run in parallel, so an entry added to one needs its partner at the same
    // position in the other.
    static const char* const KEYS[] = {"Title",   "Author",       "Subject", "Keywords", "Creator",
                                       "Producer", "CreationDate", "ModDate"};
    constexpr int KEY_COUNT = sizeof(KEYS) / sizeof(KEYS[0]);
    const QByteArray values[KEY_COUNT] = {
        metadata.title.toUtf8(),   metadata.author.toUtf8(),        metadata.subject.toUtf8(),
        metadata.keywords.toUtf8(), metadata.creator.toUtf8(),      metadata.producer.toUtf8(),
        metadata.creation_date.toUtf8(), metadata.modification_date.toUtf8()};
    const char* value_data[KEY_COUNT];
    // A null pointer marks an empty field, whose key is deleted below: the call replaces these
    // fields as a whole, and what the record leaves empty does not survive from before. The
    // pointers stay good only while `values` lives.
    for (int i = 0; i < KEY_COUNT; ++i)
        value_data[i] = values[i].isEmpty() ? nullptr : values[i].constData();
    // /Trapped is a name; only the three names the format knows are written.
    const QString trapped = metadata.trapped;
    const char* trapped_name = nullptr;
    // The match is exact, including case; anything else removes the key. Mapping to literals also
    // gives the guarded body plain pointers.
    if (trapped == QLatin1String("True") || trapped == QLatin1String("False") || trapped == QLatin1String("Unknown"))
        trapped_name = trapped == QLatin1String("True") ? "True" : trapped == QLatin1String("False") ? "False" : "Unknown";

    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    run_guarded(ctx, PdfErrorKind::Failed, [&] {
        pdf_obj* trailer = pdf_trailer(ctx, doc);
        pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
        if (!pdf_is_dict(ctx, info)) {
            // A new document has no /Info until someone makes one.
            info = pdf_add_new_dict(ctx, doc, KEY_COUNT + 1);
            pdf_dict_put_drop(ctx, trailer, PDF_NAME(Info), info);
        }
        for (int i = 0; i < KEY_COUNT; ++i) {
            if (value_data[i] == nullptr)
                pdf_dict_dels(ctx, info, KEYS[i]);
            else
                pdf_dict_puts_drop(ctx, info, KEYS[i], pdf_new_text_string(ctx, value_data[i]));
        }
        if (trapped_name == nullptr)
            pdf_dict_dels(ctx, info, "Trapped");
        else
            pdf_dict_puts_drop(ctx, info, "Trapped", pdf_new_name(ctx, trapped_name));
    });
}

void PdfWriter::set_xmp_metadata(const QByteArray& packet)
{
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_buffer* buffer = nullptr;
    pdf_obj* stream = nullptr;
    const char* packet_data = packet.constData();
    const size_t packet_size = static_cast<size_t>(packet.size());
    const auto write = [&] {
        pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
        // An empty packet takes the metadata away. Otherwise the packet is stored as given, and
        // the catalog is pointed at the new stream only once it is complete.
        if (packet_size == 0) {
            pdf_dict_del(ctx, root, PDF_NAME(Metadata));
        } else {
            buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(packet_data), packet_size);
            stream = pdf_add_stream(ctx, doc, buffer, nullptr, 0);
            pdf_dict_put(ctx, stream, PDF_NAME(Type), PDF_NAME(Metadata));
            pdf_dict_put(ctx, stream, PDF_NAME(Subtype), PDF_NAME(XML));
            pdf_dict_put(ctx, root, PDF_NAME(Metadata), stream);
        }
    };
    run_guarded(ctx, PdfErrorKind::Failed, write, [&] {
        fz_drop_buffer(ctx, buffer);
        pdf_drop_obj(ctx, stream);
    });
}

// Replaces the document's outline with a tree built from the flat list. Page indexes are checked
// against the pages present at this moment, so the outline has to be set after the pages are
// appended.
void PdfWriter::set_outline(const std::vector<OutlineEntry>& entries)
{
    // The tree is worked out here; MuPDF only receives the finished links.
    const int n = static_cast<int>(entries.size());
    std::vector<int> level(n), parent(n, -1), prev(n, -1), next(n, -1), first(n, -1), last(n, -1), count(n, 0);
    std::vector<QByteArray> titles(n);
    std::vector<int> pages(n, -1);
    std::vector<const char*> title_data(n);
    const int page_total = page_count();
    int top_first = -1;
    int top_last = -1;
    std::vector<int> open; // the chain of ancestors of the current entry
    for (int i = 0; i < n; ++i) {
        const int previous_level = i == 0 ? 0 : level[i - 1];
        // An entry may go at most one level deeper than the one before, and the first is always at
        // the top: levels 1, 3, 2 become 1, 2, 2, so entries 1 and 2 are both children of entry 0.
        level[i] = std::clamp(entries[i].level, 1, previous_level + 1);
        // Leaves level - 1 entries in the chain, the last being the parent. For an entry at level
        // 2 after another at level 2, the earlier one is popped and their common parent remains.
        while (static_cast<int>(open.size()) >= level[i])
            open.pop_back();
        parent[i] = open.empty() ? -1 : open.back();
        const int sibling = parent[i] < 0 ? top_last : last[parent[i]];
        prev[i] = sibling;
        if (sibling >= 0)
            next[sibling] = i;
        if (parent[i] < 0) {
            if (top_first < 0)
                top_first = i;
            top_last = i;
        } else {
            if (first[parent[i]] < 0)
                first[parent[i]] = i;
            last[parent[i]] = i;
        }
        // Counts all descendants and not just direct children, because the tree is written fully
        // open and /Count then gives the number of entries visible below an item.
        for (int ancestor : open)
            ++count[ancestor];
        open.push_back(i);
        titles[i] = entries[i].title.toUtf8();
        title_data[i] = titles[i].constData();
        // An index outside the document becomes -1, and the entry is then written without a
        // destination but keeps its title and place.
        pages[i] = entries[i].page_index >= 0 && entries[i].page_index < page_total ? entries[i].page_index : -1;
    }

    std::vector<pdf_obj*> items(n, nullptr);
    pdf_obj** item_data = items.data();
    const int* parent_data = parent.data();
    const int* prev_data = prev.data();
    const int* next_data = next.data();
    const int* first_data = first.data();
    const int* last_data = last.data();
    const int* count_data = count.data();
    const int* page_data = pages.data();
    const char* const* titles_data = title_data.data();
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    pdf_obj* outlines = nullptr;
    const auto write = [&] {
        pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
        // The old tree is unlinked first, so an empty list simply leaves the document without an
        // outline.
        pdf_dict_del(ctx, root, PDF_NAME(Outlines));
        if (n > 0) {
            outlines = pdf_add_new_dict(ctx, doc, 4);
            pdf_dict_put(ctx, outlines, PDF_NAME(Type), PDF_NAME(Outlines));
            // All items are created before any is filled, since Next, First and Last point to
            // entries further down the list.
            for (int i = 0; i < n; ++i)
                item_data[i] = pdf_add_new_dict(ctx, doc, 8);
            for (int i = 0; i < n; ++i) {
                pdf_obj* item = item_data[i];
                pdf_dict_put_text_string(ctx, item, PDF_NAME(Title), titles_data[i]);
                pdf_dict_put(ctx, item, PDF_NAME(Parent), parent_data[i] < 0 ? outlines : item_data[parent_data[i]]);
                if (prev_data[i] >= 0)
                    pdf_dict_put(ctx, item, PDF_NAME(Prev), item_data[prev_data[i]]);
                if (next_data[i] >= 0)
                    pdf_dict_put(ctx, item, PDF_NAME(Next), item_data[next_data[i]]);
                if (first_data[i] >= 0) {
                    pdf_dict_put(ctx, item, PDF_NAME(First), item_data[first_data[i]]);
                    pdf_dict_put(ctx, item, PDF_NAME(Last), item_data[last_data[i]]);
                    pdf_dict_put_int(ctx, item, PDF_NAME(Count), count_data[i]);
                }
                if (page_data[i] >= 0) {
                    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, page_data[i]);
                    fz_rect box;
                    fz_matrix ctm;
                    pdf_page_obj_transform(ctx, page, &box, &ctm);
                    pdf_obj* dest = pdf_dict_put_array(ctx, item, PDF_NAME(Dest), 5);
                    pdf_array_push(ctx, dest, page);
                    pdf_array_push(ctx, dest, PDF_NAME(XYZ));
                    // The destination is the upper left corner of the page's box in PDF
                    // coordinates, where y1 is the top edge; the final 0 leaves the reader's zoom
                    // as it is.
                    pdf_array_push_real(ctx, dest, box.x0);
                    pdf_array_push_real(ctx, dest, box.y1);
                    pdf_array_push_real(ctx, dest, 0);
                }
            }
            pdf_dict_put(ctx, outlines, PDF_NAME(First), item_data[top_first]);
            pdf_dict_put(ctx, outlines, PDF_NAME(Last), item_data[top_last]);
            pdf_dict_put_int(ctx, outlines, PDF_NAME(Count), n);
            pdf_dict_put(ctx, root, PDF_NAME(Outlines), outlines);
        }
    };
    run_guarded(ctx, PdfErrorKind::Failed, write, [&] {
        // Only this function's own references are dropped; the document keeps the objects. Items
        // not reached before a failure are still null, which pdf_drop_obj accepts.
        for (int i = 0; i < n; ++i)
            pdf_drop_obj(ctx, item_data[i]);
        pdf_drop_obj(ctx, outlines);
    });
}

void PdfWriter::save(const QString& path, const SaveOptions& options)
{
    // The name is turned into the platform's file name encoding and kept in a local, because the
    // guarded body uses only the pointer into it.
    const QByteArray encoded = QFile::encodeName(path);
    const char* file_name = encoded.constData();
    pdf_write_options write_options = pdf_default_write_options;
    // Clamped to the levels MuPDF knows, so 7 acts as 4 and -1 as 0. Options not set here keep
    // MuPDF's defaults.
    write_options.do_garbage = std::clamp(options.garbage, 0, 4);
    write_options.do_compress = options.compress ? 1 : 0;
    write_options.do_compress_images = options.compress ? 1 : 0;
    write_options.do_compress_fonts = options.compress ? 1 : 0;
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    run_guarded(ctx, PdfErrorKind::Failed, [&] { pdf_save_document(ctx, doc, file_name, &write_options); });
}

} // namespace velmoran::pdf
