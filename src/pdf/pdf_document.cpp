#include "pdf/pdf_document.h"

#include "core/log.h"
#include "pdf/mupdf_support.h"
#include "pdf/page_budget.h"
#include "pdf/page_labels.h"
#include "pdf/pdf_text.h"
#include "util/spacing_accents.h"
#include "util/task_clock.h"
#include "util/text.h"

#include <QDateTime>
#include <QFileInfo>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace velmoran::pdf {

namespace {

const Logger pdf_document_log(QStringLiteral("pdf.pdf_document"));

// The most pixels one rendered page may have (about 150 MB of RGB): an A4 page at 600 dpi fits.
constexpr qint64 MAX_RENDER_PIXELS = 50'000'000;

// Our structured text: images are kept as blocks, characters outside the media box are dropped;
// ligatures are expanded and white space normalised as MuPDF does by default.
constexpr int STEXT_FLAGS = FZ_STEXT_PRESERVE_IMAGES | FZ_STEXT_MEDIABOX_CLIP;

QPointF to_point(fz_point p)
{
    return QPointF(p.x, p.y);
}

QRectF to_rect(fz_rect r)
{
    if (fz_is_empty_rect(r))
        return QRectF(r.x0, r.y0, 0.0, 0.0);
    return QRectF(QPointF(r.x0, r.y0), QPointF(r.x1, r.y1));
}

Quad to_quad(const fz_quad& q)
{
    return Quad{to_point(q.ul), to_point(q.ur), to_point(q.ll), to_point(q.lr)};
}

int normalise_rotation(int rotate)
{
    rotate %= 360;
    if (rotate < 0)
        rotate += 360;
    rotate = 90 * ((rotate + 45) / 90);
    return rotate >= 360 ? 0 : rotate;
}

// Subset fonts are named "ABCDEF+Name"; the tag is noise for everyone reading the name.
QString font_display_name(const char* raw)
{
    if (raw == nullptr)
        return {};
    const size_t length = std::strlen(raw);
    if (length > 7 && raw[6] == '+') {
        bool tag = true;
        for (int i = 0; i < 6; ++i)
            tag = tag && raw[i] >= 'A' && raw[i] <= 'Z';
        if (tag)
            raw += 7;
    }
    return QString::fromUtf8(raw);
}

int font_flags(fz_context* ctx, fz_font* font)
{
    if (font == nullptr)
        return 0;
    int flags = 0;
    if (fz_font_is_italic(ctx, font))
        flags |= SPAN_ITALIC;
    if (fz_font_is_serif(ctx, font))
        flags |= SPAN_SERIF;
    if (fz_font_is_monospaced(ctx, font))
        flags |= SPAN_MONOSPACED;
    if (fz_font_is_bold(ctx, font))
        flags |= SPAN_BOLD;
    return flags;
}

// The text kept from a page its budget stopped is at most what a dense page holds (characters
// and images together): a page that ran out under a flood of tiny glyphs keeps the first of them,
// not hundreds of thousands for every reader of the page to sift.
constexpr int MAX_KEPT_UNITS = 20'000;

// Lets go of what the characters from `ch` on hold: each holds its font, which the page lets go of
// only for the characters still on its lines when it is dropped.
void release_chars(fz_context* ctx, fz_stext_char* ch)
{
    for (; ch != nullptr; ch = ch->next) {
        fz_drop_font(ctx, ch->font);
        ch->font = nullptr;
    }
}

void release_lines(fz_context* ctx, fz_stext_line* line)
{
    for (; line != nullptr; line = line->next)
        release_chars(ctx, line->first_char);
}

// The same for the blocks from `block` on: an image block holds its image.
void release_blocks(fz_context* ctx, fz_stext_block* block)
{
    for (; block != nullptr; block = block->next) {
        if (block->type == FZ_STEXT_BLOCK_IMAGE) {
            fz_drop_image(ctx, block->u.i.image);
            block->u.i.image = nullptr;
        } else if (block->type == FZ_STEXT_BLOCK_TEXT) {
            release_lines(ctx, block->u.t.first_line);
        }
    }
}

// Ends the structured text after `limit` characters and images, letting go of what the rest
// holds. MuPDF's lists are only walked forward by its readers; the memory of what is cut off
// stays in the page's pool until the page is dropped.
void cut_structured_text(fz_context* ctx, fz_stext_page* stext, int limit)
{
    int count = 0;
    for (fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT) {
            if (++count >= limit) {
                release_blocks(ctx, block->next);
                block->next = nullptr;
                stext->last_block = block;
                return;
            }
            continue;
        }
        for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
            for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                if (++count < limit)
                    continue;
                release_chars(ctx, ch->next);
                release_lines(ctx, line->next);
                release_blocks(ctx, block->next);
                ch->next = nullptr;
                line->last_char = ch;
                line->next = nullptr;
                block->u.t.last_line = line;
                block->next = nullptr;
                stext->last_block = block;
                return;
            }
        }
    }
}

// Ends the structured text before `line` of `block`, letting go of what the rest holds; a block
// left without lines goes too.
void cut_structured_text_before(fz_context* ctx, fz_stext_page* stext, fz_stext_block* block, fz_stext_line* line)
{
    release_lines(ctx, line);
    release_blocks(ctx, block->next);
    block->next = nullptr;
    stext->last_block = block;
    if (line->prev != nullptr) {
        line->prev->next = nullptr;
        block->u.t.last_line = line->prev;
        return;
    }
    block->u.t.first_line = nullptr;
    block->u.t.last_line = nullptr;
    (block->prev != nullptr ? block->prev->next : stext->first_block) = nullptr;
    stext->last_block = block->prev;
}

// Whether MuPDF read a glyph as a character: not U+FFFD, which it gives a glyph it cannot map, nor
// a code point no character has (a font's map may name a lone surrogate, which every text made of
// the page would carry as U+FFFD).
bool is_character(int c)
{
    return c >= 0 && c <= 0x10FFFF && c != FZ_REPLACEMENT_CHARACTER && (c < 0xD800 || c > 0xDFFF);
}

// Takes out of the structured text the glyphs MuPDF could not map to a character: an icon or a
// symbol of a font without a character map reads as nothing, so every reader of the page (its
// words and characters, its plain text, MuPDF's own search) gets the same text without it. A line
// left without characters, and a text block left without lines, go too.
void drop_unmapped_glyphs(fz_context* ctx, fz_stext_page* stext)
{
    fz_stext_block* block = stext->first_block;
    while (block != nullptr) {
        fz_stext_block* next_block = block->next;
        if (block->type == FZ_STEXT_BLOCK_TEXT) {
            bool changed = false;
            fz_stext_line* line = block->u.t.first_line;
            while (line != nullptr) {
                fz_stext_line* next_line = line->next;
                fz_stext_char** link = &line->first_char;
                fz_stext_char* last = nullptr;
                bool dropped = false;
                while (*link != nullptr) {
                    if (!is_character((*link)->c)) {
                        // The page lets go of a character's font only for those still on its lines.
                        fz_drop_font(ctx, (*link)->font);
                        (*link)->font = nullptr;
                        *link = (*link)->next;
                        dropped = true;
                    } else {
                        last = *link;
                        link = &(*link)->next;
                    }
                }
                if (dropped) {
                    line->last_char = last;
                    changed = true;
                    if (line->first_char == nullptr) {
                        (line->prev != nullptr ? line->prev->next : block->u.t.first_line) = line->next;
                        (line->next != nullptr ? line->next->prev : block->u.t.last_line) = line->prev;
                    } else {
                        line->bbox = fz_empty_rect;
                        for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next)
                            line->bbox = fz_union_rect(line->bbox, fz_rect_from_quad(ch->quad));
                    }
                }
                line = next_line;
            }
            if (changed && block->u.t.first_line == nullptr) {
                (block->prev != nullptr ? block->prev->next : stext->first_block) = block->next;
                (block->next != nullptr ? block->next->prev : stext->last_block) = block->prev;
            } else if (changed) {
                block->bbox = fz_empty_rect;
                for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next)
                    block->bbox = fz_union_rect(block->bbox, line->bbox);
            }
        }
        block = next_block;
    }
}

// Older TeX fonts draw an accented letter as the letter and a spacing accent of its own, which the
// structured text keeps as two characters ("accentu´e"). Every reader of a page's text (its plain
// text, search, words and spans, the canvas's characters) reads such an accent as part of its
// letter, composed, as a copy does (text::join_spacing_accents): the letter's character takes the
// composed letter and keeps its box, and the accent's character leaves the line, with a blank the
// text layer took for the accent's offset; a line set at an angle is read in its own frame. Where
// no composed letter exists, the combining marks follow the letter as characters of their own on
// the letter's box, made of the characters that left the line (a letter never has more marks than
// accents joined to it). Each character holds its font, which the page lets go of when it is
// dropped: a character that leaves the line lets go of its own at once, and one made a mark holds
// the letter's instead.
// The join is part of reading the page and heeds its stop: asked to stop (`stopped`, polled as it
// goes), it keeps the lines it joined, ends the text before the line it was joining and says so.
bool join_drawn_accents(fz_context* ctx, fz_stext_page* stext, const std::function<bool()>& stopped)
{
    std::vector<fz_stext_char*> chars;
    std::vector<text::DrawnGlyph> glyphs;
    std::vector<fz_stext_char*> spare;
    for (fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
            bool accented = false;
            for (const fz_stext_char* ch = line->first_char; ch != nullptr && !accented; ch = ch->next)
                accented = ch->c > 0 && text::is_spacing_accent(char32_t(ch->c));
            if (!accented)
                continue;
            chars.clear();
            glyphs.clear();
            for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                chars.push_back(ch);
                QString glyph;
                if (ch->c > 0)
                    glyph = text::from_code_points(std::u32string(1, char32_t(ch->c)));
                glyphs.push_back(glyph_in_line(glyph, to_quad(ch->quad), to_point(line->dir)));
            }
            const std::optional<std::vector<QString>> read = text::join_spacing_accents(glyphs, stopped);
            if (!read) {
                cut_structured_text_before(ctx, stext, block, line);
                return true;
            }
            const std::vector<QString>& texts = *read;
            spare.clear();
            for (std::size_t i = 0; i < chars.size(); ++i)
                if (texts[i].isEmpty() && !glyphs[i].text.isEmpty())
                    spare.push_back(chars[i]);
            fz_stext_char* first = nullptr;
            fz_stext_char* last = nullptr;
            const auto append = [&](fz_stext_char* ch) {
                (last != nullptr ? last->next : first) = ch;
                last = ch;
            };
            for (std::size_t i = 0; i < chars.size(); ++i) {
                fz_stext_char* ch = chars[i];
                if (texts[i] == glyphs[i].text) {
                    append(ch);
                    continue;
                }
                if (texts[i].isEmpty())
                    continue;
                const std::u32string joined = text::to_code_points(texts[i]);
                ch->c = int(joined.front());
                append(ch);
                for (std::size_t k = 1; k < joined.size() && !spare.empty(); ++k) {
                    fz_stext_char* mark = spare.back();
                    spare.pop_back();
                    fz_drop_font(ctx, mark->font);
                    *mark = *ch;
                    fz_keep_font(ctx, mark->font);
                    mark->c = int(joined[k]);
                    append(mark);
                }
            }
            for (fz_stext_char* gone : spare) {
                fz_drop_font(ctx, gone->font);
                gone->font = nullptr;
            }
            if (last != nullptr)
                last->next = nullptr;
            line->first_char = first;
            line->last_char = last;
        }
    }
    return false;
}

std::atomic<qint64> g_page_text_memory_budget{qint64(64) << 20};

// Counts the glyphs a page's run hands the structured text and, once they pass the page's text
// budget, lets no more in and ends the run: what lies past the budget is never gathered, so
// MuPDF's share stays as bounded as the program's. The structured text device has no room of its
// own for the count, so its text entry points are swapped for these while the run lasts, which is
// on this thread alone.
struct GlyphTally {
    fz_device* device = nullptr;
    fz_cookie* cookie = nullptr;
    qint64 limit = 0;
    qint64 glyphs = 0;
    bool full = false;
    decltype(fz_device::fill_text) fill_text = nullptr;
    decltype(fz_device::stroke_text) stroke_text = nullptr;
    decltype(fz_device::clip_text) clip_text = nullptr;
    decltype(fz_device::clip_stroke_text) clip_stroke_text = nullptr;
    decltype(fz_device::ignore_text) ignore_text = nullptr;
};

thread_local GlyphTally* t_glyph_tally = nullptr;

// The tally of `dev` when its text is still let in. The operator that passes the budget is let
// in whole (one operator may hold the whole page); the kept text is cut back to the budget after.
GlyphTally* admit_text(fz_device* dev, const fz_text* text)
{
    GlyphTally* tally = t_glyph_tally;
    if (tally == nullptr || tally->device != dev || tally->full)
        return nullptr;
    for (const fz_text_span* span = text->head; span != nullptr; span = span->next)
        tally->glyphs += span->len;
    if (tally->glyphs > tally->limit) {
        tally->full = true;
        tally->cookie->abort = 1;
    }
    return tally;
}

void tally_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* space,
                     const float* color, float alpha, fz_color_params params)
{
    if (GlyphTally* tally = admit_text(dev, text))
        tally->fill_text(ctx, dev, text, ctm, space, color, alpha, params);
}

void tally_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                       fz_matrix ctm, fz_colorspace* space, const float* color, float alpha, fz_color_params params)
{
    if (GlyphTally* tally = admit_text(dev, text))
        tally->stroke_text(ctx, dev, text, stroke, ctm, space, color, alpha, params);
}

void tally_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor)
{
    // A clip left out would leave its pop without a push: it is handed on, its glyphs counted.
    GlyphTally* tally = t_glyph_tally;
    admit_text(dev, text);
    if (tally != nullptr && tally->device == dev)
        tally->clip_text(ctx, dev, text, ctm, scissor);
}

void tally_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                            fz_matrix ctm, fz_rect scissor)
{
    GlyphTally* tally = t_glyph_tally;
    admit_text(dev, text);
    if (tally != nullptr && tally->device == dev)
        tally->clip_stroke_text(ctx, dev, text, stroke, ctm, scissor);
}

void tally_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm)
{
    if (GlyphTally* tally = admit_text(dev, text))
        tally->ignore_text(ctx, dev, text, ctm);
}

// Puts the tally between `device` and its text for as long as it lives.
class TallyScope {
public:
    TallyScope(GlyphTally& tally, fz_device* device, fz_cookie* cookie, qint64 limit) : _tally(tally)
    {
        tally.device = device;
        tally.cookie = cookie;
        tally.limit = limit;
        swap_in(device->fill_text, tally.fill_text, tally_fill_text);
        swap_in(device->stroke_text, tally.stroke_text, tally_stroke_text);
        swap_in(device->clip_text, tally.clip_text, tally_clip_text);
        swap_in(device->clip_stroke_text, tally.clip_stroke_text, tally_clip_stroke_text);
        swap_in(device->ignore_text, tally.ignore_text, tally_ignore_text);
        _previous = std::exchange(t_glyph_tally, &tally);
    }
    ~TallyScope()
    {
        fz_device* device = _tally.device;
        device->fill_text = _tally.fill_text;
        device->stroke_text = _tally.stroke_text;
        device->clip_text = _tally.clip_text;
        device->clip_stroke_text = _tally.clip_stroke_text;
        device->ignore_text = _tally.ignore_text;
        t_glyph_tally = _previous;
    }
    TallyScope(const TallyScope&) = delete;
    TallyScope& operator=(const TallyScope&) = delete;

private:
    template <typename Entry>
    static void swap_in(Entry& slot, Entry& saved, Entry replacement)
    {
        saved = slot;
        if (slot != nullptr)
            slot = replacement;
    }

    GlyphTally& _tally;
    GlyphTally* _previous = nullptr;
};

// The pixels of a picture that only stands for where a shading lies: asked of by no reader of
// the page's text, blank if one ever does.
fz_pixmap* blank_pixels(fz_context* ctx, fz_image* image, fz_irect*, int, int, int*)
{
    fz_pixmap* pixels = fz_new_pixmap(ctx, fz_device_rgb(ctx), image->w, image->h, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pixels, 0xff);
    return pixels;
}

size_t blank_size(fz_context*, fz_image*)
{
    return sizeof(fz_image);
}

void drop_blank(fz_context*, fz_image*) {}

// A page's text keeps a shading as an image block of its place, and MuPDF paints the shading
// into a picture to make that block: a mesh of many large triangles then paints for minutes
// inside one operator, where no stop reaches, for pixels no reader of the text looks at. The
// block gets a picture of the same place and size that is never painted.
void fill_shade_unpainted(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                          fz_color_params params)
{
    const fz_rect bounds = fz_intersect_rect(fz_bound_shade(ctx, shade, ctm), fz_device_current_scissor(ctx, dev));
    const fz_irect box = fz_irect_from_rect(bounds);
    const int width = std::max(0, box.x1 - box.x0);
    const int height = std::max(0, box.y1 - box.y0);
    fz_image* image = fz_new_image_of_size(ctx, width, height, 8, fz_device_rgb(ctx), 96, 96, 0, 0, nullptr, nullptr,
                                           nullptr, sizeof(fz_image), blank_pixels, blank_size, drop_blank);
    const fz_matrix placed = {float(width), 0.0f, 0.0f, float(height), float(box.x0), float(box.y0)};
    fz_try(ctx)
    {
        dev->fill_image(ctx, dev, image, placed, alpha, params);
    }
    fz_always(ctx)
    {
        fz_drop_image(ctx, image);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

QRectF unite(const QRectF& a, const QRectF& b)
{
    const double left = std::min(a.left(), b.left());
    const double top = std::min(a.top(), b.top());
    const double right = std::max(a.right(), b.right());
    const double bottom = std::max(a.bottom(), b.bottom());
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

// Walks MuPDF's structured text; only plain field reads and non-throwing queries happen here.
TextPage convert_text_page(fz_context* ctx, const fz_stext_page* stext, const QRectF& page_rect)
{
    TextPage result;
    result.rect = page_rect;
    for (const fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
        TextBlock out;
        out.bbox = to_rect(block->bbox);
        if (block->type == FZ_STEXT_BLOCK_IMAGE) {
            out.type = BlockType::Image;
            if (block->u.i.image != nullptr) {
                out.image_width = block->u.i.image->w;
                out.image_height = block->u.i.image->h;
            }
            result.blocks.push_back(std::move(out));
            continue;
        }
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        out.type = BlockType::Text;
        for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
            TextLine out_line;
            out_line.bbox = to_rect(line->bbox);
            out_line.wmode = line->wmode;
            out_line.dir = to_point(line->dir);
            TextSpan* span = nullptr;
            const fz_font* span_font = nullptr;
            for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                const int flags = font_flags(ctx, ch->font);
                const QRgb color = qRgb((ch->color >> 16) & 0xff, (ch->color >> 8) & 0xff, ch->color & 0xff);
                if (span == nullptr || ch->font != span_font || ch->size != span->size
                    || color != span->color || flags != span->flags) {
                    TextSpan fresh;
                    fresh.font = font_display_name(ch->font != nullptr ? fz_font_name(ctx, ch->font) : nullptr);
                    fresh.size = ch->size;
                    fresh.flags = flags;
                    fresh.color = color;
                    fresh.origin = to_point(ch->origin);
                    out_line.spans.push_back(std::move(fresh));
                    span = &out_line.spans.back();
                    span_font = ch->font;
                }
                TextChar out_char;
                out_char.c = static_cast<char32_t>(ch->c);
                out_char.origin = to_point(ch->origin);
                out_char.quad = to_quad(ch->quad);
                out_char.bbox = out_char.quad.bounds();
                span->bbox = span->chars.empty() ? out_char.bbox : unite(span->bbox, out_char.bbox);
                span->chars.push_back(out_char);
            }
            out.lines.push_back(std::move(out_line));
        }
        result.blocks.push_back(std::move(out));
    }
    return result;
}

// Image XObjects of a resource dictionary and, recursively, of its form XObjects. Plain C inside
// one fz_try: results go to a MuPDF-allocated array.
struct RawImage {
    int xref;
    int width;
    int height;
    int bpc;
    const char* colorspace;
    const char* name;
    const char* filter;
};

struct RawImageList {
    RawImage* items;
    int count;
    int capacity;
};

void push_raw_image(fz_context* ctx, RawImageList* list, const RawImage& image)
{
    if (list->count == list->capacity) {
        const int capacity = list->capacity == 0 ? 16 : list->capacity * 2;
        list->items = static_cast<RawImage*>(fz_realloc(ctx, list->items, sizeof(RawImage) * capacity));
        list->capacity = capacity;
    }
    list->items[list->count++] = image;
}

const char* name_or_empty(fz_context* ctx, pdf_obj* obj)
{
    if (pdf_is_array(ctx, obj))
        obj = pdf_array_get(ctx, obj, 0);
    return pdf_is_name(ctx, obj) ? pdf_to_name(ctx, obj) : "";
}

// Forms may share resources or name one another many times over; each indirect object of the
// walk (resource dictionary, XObject dictionary, form, image) is taken once, so the walk is
// linear in the file however the forms nest.
void collect_images(fz_context* ctx, pdf_obj* resources, RawImageList* list, detail::VisitedObjects* visited,
                    int depth, bool with_left_out = false, RawImageList* forms = nullptr)
{
    if (depth > 32 || detail::seen_before(ctx, visited, resources))
        return;
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    if (detail::seen_before(ctx, visited, xobjects))
        return;
    const int n = pdf_dict_len(ctx, xobjects);
    for (int i = 0; i < n; ++i) {
        pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
        pdf_obj* subtype = pdf_dict_get(ctx, xobject, PDF_NAME(Subtype));
        const detail::DrawnAs kind = detail::drawn_as(ctx, xobject);
        const bool image = kind == detail::DrawnAs::Image
                           || (with_left_out && pdf_is_name(ctx, subtype)
                               && std::strcmp(pdf_to_name(ctx, subtype), detail::LEFT_OUT_IMAGE) == 0);
        if ((!image && kind != detail::DrawnAs::Form) || detail::seen_before(ctx, visited, xobject))
            continue;
        if (image) {
            RawImage raw;
            raw.xref = pdf_to_num(ctx, xobject);
            raw.width = pdf_dict_get_int(ctx, xobject, PDF_NAME(Width));
            raw.height = pdf_dict_get_int(ctx, xobject, PDF_NAME(Height));
            raw.bpc = pdf_dict_get_int(ctx, xobject, PDF_NAME(BitsPerComponent));
            raw.colorspace = name_or_empty(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(ColorSpace)));
            raw.name = pdf_to_name(ctx, pdf_dict_get_key(ctx, xobjects, i));
            raw.filter = name_or_empty(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Filter)));
            push_raw_image(ctx, list, raw);
        } else {
            if (forms != nullptr)
                push_raw_image(ctx, forms, RawImage{pdf_to_num(ctx, xobject), 0, 0, 0, "", "", ""});
            collect_images(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)), list, visited, depth + 1, with_left_out,
                           forms);
        }
    }
}

// The objects of the page's content streams and of the forms it draws; empty when the page's
// resources are damaged.
std::vector<int> content_streams_of(fz_context* ctx, pdf_document* doc, fz_page* page)
{
    RawImageList images{nullptr, 0, 0};
    RawImageList streams{nullptr, 0, 0};
    detail::VisitedObjects* visited = nullptr;
    bool failed = false;
    fz_var(visited);
    fz_var(failed);
    fz_try(ctx)
    {
        pdf_page* loaded = pdf_page_from_fz_page(ctx, page);
        if (loaded != nullptr) {
            visited = detail::new_visited(ctx, doc);
            pdf_obj* contents = pdf_dict_get(ctx, loaded->obj, PDF_NAME(Contents));
            const int count = pdf_is_array(ctx, contents) ? pdf_array_len(ctx, contents) : 1;
            for (int i = 0; i < count; ++i) {
                pdf_obj* stream = pdf_is_array(ctx, contents) ? pdf_array_get(ctx, contents, i) : contents;
                if (pdf_is_stream(ctx, stream))
                    push_raw_image(ctx, &streams, RawImage{pdf_to_num(ctx, stream), 0, 0, 0, "", "", ""});
            }
            collect_images(ctx, pdf_dict_get_inheritable(ctx, loaded->obj, PDF_NAME(Resources)), &images, visited, 0,
                           true, &streams);
        }
    }
    fz_always(ctx)
    {
        detail::drop_visited(ctx, visited);
    }
    fz_catch(ctx)
    {
        failed = true;
    }
    std::vector<int> numbers;
    for (int i = 0; !failed && i < streams.count; ++i)
        numbers.push_back(streams.items[i].xref);
    fz_free(ctx, images.items);
    fz_free(ctx, streams.items);
    return numbers;
}

// MuPDF loads an outline with one C frame per level, and a file can nest its outline as deep as it
// has objects. Deeper than this, the document counts as having no outline.
constexpr int MAX_OUTLINE_DEPTH = 256;

struct OutlineBranch {
    pdf_obj* first; // the first entry of a sibling chain
    int level;
};

struct OutlineBranchStack {
    OutlineBranch* items;
    int count;
    int capacity;
};

void push_branch(fz_context* ctx, OutlineBranchStack* stack, pdf_obj* first, int level)
{
    if (stack->count == stack->capacity) {
        const int capacity = stack->capacity == 0 ? 64 : stack->capacity * 2;
        stack->items = static_cast<OutlineBranch*>(fz_realloc(ctx, stack->items, sizeof(OutlineBranch) * capacity));
        stack->capacity = capacity;
    }
    stack->items[stack->count++] = OutlineBranch{first, level};
}

// Whether MuPDF may load the outline: true when it is a tree no deeper than MAX_OUTLINE_DEPTH.
// Walked with a stack of our own, so no depth reaches the C stack. An entry reached twice makes
// the outline no tree at all: MuPDF guards only the path it is on, so an entry named again from
// deeper down would be loaded again below it, and chains of such names nest without end.
// Plain C inside fz_try.
bool outline_is_loadable(fz_context* ctx, pdf_document* doc, detail::VisitedObjects* visited,
                         OutlineBranchStack* stack)
{
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    pdf_obj* outlines = pdf_dict_get(ctx, root, PDF_NAME(Outlines));
    if (detail::seen_before(ctx, visited, outlines))
        return false;
    pdf_obj* first = pdf_dict_get(ctx, outlines, PDF_NAME(First));
    if (first != nullptr)
        push_branch(ctx, stack, first, 1);
    while (stack->count > 0) {
        const OutlineBranch branch = stack->items[--stack->count];
        if (branch.level > MAX_OUTLINE_DEPTH)
            return false;
        for (pdf_obj* entry = branch.first; pdf_is_dict(ctx, entry); entry = pdf_dict_get(ctx, entry, PDF_NAME(Next))) {
            if (detail::seen_before(ctx, visited, entry))
                return false;
            pdf_obj* child = pdf_dict_get(ctx, entry, PDF_NAME(First));
            if (child != nullptr)
                push_branch(ctx, stack, child, branch.level + 1);
        }
    }
    return true;
}

// MuPDF runs a page's content without a bound of its own: a form that draws another one twice,
// nested 40 levels deep, turns a few kilobytes into 2^40 operators. Every run over a page gets a
// cookie that a watching thread aborts once the run has taken the page time budget, or counted
// PAGE_WORK_BUDGET operators of the page's own content (MuPDF counts those, not the ones of the
// forms it draws), or when the caller asks to stop. The work limit lies far beyond the busiest
// real pages (dense maps reach a few hundred thousand operators).
std::atomic<qint64> g_page_time_budget_ms{5000};
constexpr int PAGE_WORK_BUDGET = 8'000'000;
constexpr std::chrono::milliseconds BUDGET_POLL{10};

class PageBudget;

// One thread watches every page run of the process. A watching thread of each run's own cost a
// thread start and a join per page, and on a busy machine the join waited for the scheduler to
// wake the watcher: a few milliseconds per page, seconds over a long document read page by page.
class BudgetWatcher {
public:
    // Never destroyed: its detached thread may still be waiting when static objects go. A child
    // made by fork() has none of its parent's threads, and their waits may have left the lock and
    // the condition in a state only they could end: a child gets a watcher of its own.
    static BudgetWatcher& instance()
    {
        static std::atomic<BudgetWatcher*> current{nullptr};
        const pid_t process = ::getpid();
        BudgetWatcher* watcher = current.load();
        while (watcher == nullptr || watcher->_process != process) {
            auto* fresh = new BudgetWatcher(process);
            if (current.compare_exchange_strong(watcher, fresh)) {
                watcher = fresh;
                break;
            }
            delete fresh;
        }
        return *watcher;
    }

    void add(PageBudget* budget)
    {
        const std::lock_guard lock(_lock);
        _budgets.push_back(budget);
        if (!_started) {
            _started = true;
            std::thread([this] { watch(); }).detach();
        }
        _wake.notify_all();
    }

    // Once this returns the watcher no longer looks at the budget.
    void remove(PageBudget* budget)
    {
        const std::lock_guard lock(_lock);
        _budgets.erase(std::find(_budgets.begin(), _budgets.end(), budget));
    }

private:
    explicit BudgetWatcher(pid_t process) : _process(process) {}
    void watch();

    const pid_t _process;
    std::mutex _lock;
    std::condition_variable _wake;
    std::vector<PageBudget*> _budgets;
    bool _started = false;
};

// What a run over a page does: draw it at a scale, or read its text. Their costs differ and
// grow differently (a drawing with its pixels, text not at all), so each kind, and each scale of
// a drawing, is accounted on its own.
struct PageRun {
    // LOOK: the look, before any run, at what the page's drawing would decode.
    enum Kind { RENDER, TEXT, LOOK };
    Kind kind = TEXT;
    double scale = 0.0;  // pixels per point of a drawing
    qint64 pixels = 0;   // of a drawing
};

// The clock the files' accounts age their charges by; see set_page_account_clock.
std::mutex g_account_clock_lock;
std::function<qint64()> g_account_clock;

qint64 account_clock_ms()
{
    {
        const std::lock_guard lock(g_account_clock_lock);
        if (g_account_clock)
            return g_account_clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the pages of each file have cost in runs that had to be stopped, shared by every handle
// of the process on that file: the viewer's render workers, page detection and indexing each open
// their own handle, and without a shared account each paid a full page budget for every page.
//
// Each page's first run of a kind gets a whole budget: a page that runs out says nothing about
// the next one, which may draw in a second. What bounds a file whose pages all run out is an
// account that refills: runs of one kind (and, for drawings, of one scale or a smaller one) that
// had to be stopped may spend ACCOUNT_BUDGETS whole budgets within ACCOUNT_WINDOW budgets' time;
// beyond that, a page gets a twentieth of the budget, a drawing at least the time its pixels take
// an ordinary page on a slow machine, until older stops leave the window.
//
// A stop that came with a whole budget is remembered for what stopped: the page is not drawn
// again at that scale or a larger one (those cost more), while its text, or a smaller drawing,
// gets a run of its own; a page whose text ran out is read again for a moment only, which gives
// back the text ahead of its costly part. A stop under a shortened budget says nothing of the page.
//
// A stop by time says something of its moment only (a suspended laptop, a swap storm, a busy
// machine): a run the caller asks to be whole (the user came back to the page) gets the whole
// budget whatever earlier runs of the page ran out of by their time, and a run of a kind that
// ends in time, shortened or whole, clears what the page's earlier stops of that kind left, so
// that every reader gets a whole budget for it again.
class FileLedger {
public:
    static FileLedger& instance()
    {
        static FileLedger ledger;
        return ledger;
    }

    // What ended a drawing before its end.
    enum class Cause { TIME, WORK, MEMORY };

    struct Grant {
        std::chrono::milliseconds time{0}; // zero when the run is known to run out
        bool whole = false;                // the page budget as set, not a share of it
        Cause known_cause = Cause::TIME;   // for a run known to run out: what stopped it before
        qint64 known_figure = 0;           // and the budget it went past (ms, operations or MB)
    };

    // The time `run` over `page` of the file may take; `whole` asks for the whole page budget.
    Grant budget_for(const QString& file, int page, const PageRun& run, bool whole)
    {
        const std::chrono::milliseconds full = page_time_budget();
        const std::chrono::milliseconds moment = std::max(full / 20, std::chrono::milliseconds(1));
        std::chrono::milliseconds floor = moment;
        if (run.kind == PageRun::RENDER) {
            const double share = double(run.pixels) / double(PIXELS_PER_BUDGET);
            floor = std::max(floor, std::chrono::milliseconds(qint64(std::min(1.0, share) * double(full.count()))));
        }
        const std::lock_guard lock(_lock);
        const auto found = _files.find(file);
        if (found == _files.end())
            return {full, true};
        Account& account = found->second;
        if (run.kind == PageRun::RENDER) {
            const auto stopped = account.stopped_drawings.find(page);
            // Operations and memory are the page's own at any moment: a whole run would stop again.
            if (stopped != account.stopped_drawings.end() && stopped->second.scale <= run.scale * SCALE_TOLERANCE
                && !(whole && stopped->second.cause == Cause::TIME))
                return {std::chrono::milliseconds(0), false, stopped->second.cause, stopped->second.figure};
        }
        if (whole)
            return {full, true};
        if (run.kind == PageRun::TEXT && account.stopped_texts.count(page) != 0) {
            // The text ahead of a costly part comes in the run's first milliseconds.
            return {std::max(full / 50, std::chrono::milliseconds(1)), false};
        } else if (run.kind == PageRun::LOOK && account.stopped_looks.count(page) != 0) {
            // Tried again for a moment, as a load on a quiet machine may finish where a busy one ran out.
            return {moment, false};
        }
        forget_old_charges(account, full);
        // A page counts once, at the most any of its runs that bear on this one took: handles
        // that ran it side by side, or a drawing stopped at a smaller scale and then a larger one,
        // spent the account on the same page.
        std::map<int, std::chrono::milliseconds> by_page;
        for (const Charge& charge : account.charges)
            if (charge.kind == run.kind && (run.kind == PageRun::TEXT || charge.scale <= run.scale * SCALE_TOLERANCE)) {
                std::chrono::milliseconds& most = by_page[charge.page];
                most = std::max(most, charge.time);
            }
        std::chrono::milliseconds spent{0};
        for (const auto& [page_charged, time] : by_page)
            spent += time;
        if (spent < ACCOUNT_BUDGETS * full)
            return {full, true};
        return {std::min(floor, full), false};
    }

    // `charged` is the time the run took until it was asked to stop (for a run stopped by its
    // time, the time it was given): what ran on past that (a decoder that cannot be stopped)
    // would have run under any budget, so no budget bounds it.
    // `cause` is what stopped the run and `figure` the budget it went past (ms, operations or MB).
    void stopped(const QString& file, int page, const PageRun& run, const Grant& grant, std::chrono::milliseconds charged,
                 Cause cause, qint64 figure)
    {
        const std::lock_guard lock(_lock);
        // A bounded account: a process that met this many hostile files forgets the oldest ones.
        if (_files.size() >= MAX_FILES && _files.find(file) == _files.end())
            _files.erase(_files.begin());
        Account& account = _files[file];
        forget_old_charges(account, page_time_budget());
        // Every handle of the process on the file shares this account, and two of them (the
        // viewer and indexing, or the viewer and OCR) may run one page side by side, each with a
        // whole budget: the page's stop is charged once, at the longer of the two.
        const auto same = std::find_if(account.charges.begin(), account.charges.end(), [&](const Charge& charge) {
            return charge.page == page && charge.kind == run.kind
                   && (run.kind == PageRun::TEXT
                       || (charge.scale <= run.scale * SCALE_TOLERANCE && run.scale <= charge.scale * SCALE_TOLERANCE));
        });
        if (same != account.charges.end()) {
            same->time = std::max(same->time, charged);
        } else {
            if (account.charges.size() >= MAX_CHARGES)
                account.charges.pop_front();
            account.charges.push_back({account_clock_ms(), page, run.kind, run.scale, charged});
        }
        if (!grant.whole)
            return;
        if (run.kind == PageRun::RENDER) {
            const StoppedDrawing stop{run.scale, cause, figure};
            const auto [entry, fresh] = account.stopped_drawings.emplace(page, stop);
            if (!fresh && run.scale <= entry->second.scale)
                entry->second = stop;
        } else if (run.kind == PageRun::LOOK) {
            account.stopped_looks.insert(page);
        } else {
            account.stopped_texts.insert(page);
        }
    }

    // `run` over `page` of the file ended in time: whatever stopped the page's earlier runs of
    // that kind (a drawing's at this scale or a smaller one) belonged to their moment.
    void finished(const QString& file, int page, const PageRun& run)
    {
        const std::lock_guard lock(_lock);
        const auto found = _files.find(file);
        if (found == _files.end())
            return;
        Account& account = found->second;
        if (run.kind == PageRun::RENDER) {
            const auto stopped = account.stopped_drawings.find(page);
            if (stopped != account.stopped_drawings.end() && stopped->second.scale <= run.scale * SCALE_TOLERANCE)
                account.stopped_drawings.erase(stopped);
        } else if (run.kind == PageRun::LOOK) {
            account.stopped_looks.erase(page);
        } else {
            account.stopped_texts.erase(page);
        }
    }

    // The refusal of a drawing known to run out, saying what stopped it before.
    static PdfError known_stop(const Grant& grant)
    {
        switch (grant.known_cause) {
        case Cause::TIME:
            break;
        case Cause::WORK:
            return PdfError(PdfErrorKind::Damaged,
                            QStringLiteral("The page held more than %1 drawing operations when it was drawn before, "
                                           "so it was not drawn again")
                                .arg(grant.known_figure));
        case Cause::MEMORY:
            return PdfError(PdfErrorKind::Damaged,
                            QStringLiteral("Drawing the page needed more than %1 MB at this size or a smaller one "
                                           "before, so it was not drawn again")
                                .arg(grant.known_figure));
        }
        return PdfError(PdfErrorKind::Damaged,
                        QStringLiteral("Drawing the page took more than %1 ms at this size or a smaller one before, "
                                       "so it was not drawn again")
                            .arg(grant.known_figure),
                        true);
    }

private:
    static constexpr size_t MAX_FILES = 256;
    static constexpr size_t MAX_CHARGES = 4096;
    static constexpr double SCALE_TOLERANCE = 1.0001;
    // Two whole budgets a minute at the usual budget of 5 s.
    static constexpr int ACCOUNT_BUDGETS = 2;
    static constexpr int ACCOUNT_WINDOW = 12;
    // Drawing an ordinary page (a scan's image, text, a few paths) takes well under 50 ns a pixel
    // on a quiet machine; a budget per 40 megapixels leaves a busy one room for several times that.
    static constexpr qint64 PIXELS_PER_BUDGET = 40'000'000;
    struct Charge {
        qint64 at; // ms of the account clock
        int page;
        PageRun::Kind kind;
        double scale; // of a drawing
        std::chrono::milliseconds time;
    };
    struct StoppedDrawing {
        double scale;
        Cause cause;
        qint64 figure; // the budget it went past
    };
    struct Account {
        std::deque<Charge> charges; // oldest first
        std::set<int> stopped_texts;
        std::set<int> stopped_looks;
        std::map<int, StoppedDrawing> stopped_drawings; // page -> the smallest scale its drawing ran out at
    };

    static void forget_old_charges(Account& account, std::chrono::milliseconds full)
    {
        const qint64 since = account_clock_ms() - ACCOUNT_WINDOW * full.count();
        while (!account.charges.empty() && account.charges.front().at < since)
            account.charges.pop_front();
    }

    std::mutex _lock;
    std::map<QString, Account> _files;
};

// A grant bounded by a handle's own limit on its runs (PdfDocument::limit_page_time, none when
// zero): a run stopped under that bound says nothing of the page, so nothing remembers it.
FileLedger::Grant within_limit(FileLedger::Grant grant, std::chrono::milliseconds limit)
{
    if (limit.count() > 0 && limit < grant.time) {
        grant.time = limit;
        grant.whole = false;
    }
    return grant;
}

class PageBudget {
public:
    enum Stop { NONE, TIME, WORK, MEMORY, CANCEL };

    // `cancel` (may be empty) is asked from the watching thread. `file` names the file's account
    // in the ledger, `page` the page and `run` what is done with it.
    // `whole` asks for the whole page budget (PageTime::Whole).
    PageBudget(std::function<bool()> cancel, detail::MemoryBudget* memory, const QString& file, int page,
               const PageRun& run, std::chrono::milliseconds limit, bool whole)
        : _cancel(std::move(cancel)), _memory(memory), _file(file), _page(page), _run(run),
          _grant(within_limit(FileLedger::instance().budget_for(file, page, run, whole), limit)),
          _time_budget(_grant.time)
    {
        // Known to run out: not run again, so a drawing that ran out once costs nothing more.
        if (_time_budget.count() == 0)
            throw FileLedger::known_stop(_grant);
        std::memset(&_cookie, 0, sizeof(_cookie));
        _memory->refused = false;
        BudgetWatcher::instance().add(this);
        _watched = true;
    }
    ~PageBudget()
    {
        if (_watched)
            BudgetWatcher::instance().remove(this);
    }
    PageBudget(const PageBudget&) = delete;
    PageBudget& operator=(const PageBudget&) = delete;

    fz_cookie* cookie() { return &_cookie; }
    bool stopped() const { return _stop.load() != NONE || _memory->refused.load(); }
    // What has stopped the run so far; finish() says the same once the watch has ended.
    Stop stop_seen() const
    {
        const Stop stop = _stop.load();
        // MuPDF may carry on past a refused allocation (a content stream's error is skipped):
        // the refusal is what ended the run, whatever followed.
        return stop != CANCEL && _memory->refused.load() ? MEMORY : stop;
    }
    // The time the run was given.
    std::chrono::milliseconds granted() const { return _time_budget; }
    // Whether the run has been asked to stop, for work done after MuPDF's part of it.
    std::function<bool()> stop_asked() const
    {
        return [this] { return stopped(); };
    }

    // What the run may still spend of its time.
    std::chrono::milliseconds time_left() const { return _time_budget - _clock.elapsed(); }

    // Stops the run by its time ahead of an operator that would run past it and that no stop
    // reaches once begun; `reason` says what that operator is.
    void stop_ahead(const QString& reason)
    {
        Stop none = NONE;
        if (!_stop.compare_exchange_strong(none, TIME))
            return;
        _ahead = reason;
        _stop_asked_after = _clock.elapsed().count();
        static_cast<volatile int&>(_cookie.abort) = 1;
    }

    // MuPDF ends an aborted content stream as if it were complete: the caller must ask this after
    // every run and throw away what the run made.
    void raise_if_stopped()
    {
        if (const std::optional<PdfError> stop = finish())
            throw *stop;
    }

    // Ends the watch and records a stop in the ledger; gives the stop's error, and says in `kept`
    // whether what the run made up to the stop is sound to keep: a run stopped by its time or its
    // work ended between two operators, while one refused memory may have lost any of them.
    std::optional<PdfError> finish(bool* kept = nullptr)
    {
        if (_watched) {
            BudgetWatcher::instance().remove(this);
            _watched = false;
        }
        const Stop stop = stop_seen();
        if (kept != nullptr)
            *kept = stop == TIME || stop == WORK;
        if (stop == NONE)
            return std::nullopt;
        const std::chrono::milliseconds elapsed = _clock.elapsed();
        if (stop != CANCEL) {
            // A stop refused by memory is seen only here; the others when the watcher asked.
            const std::chrono::milliseconds asked = _stop_asked_after.load() >= 0
                                                         ? std::chrono::milliseconds(_stop_asked_after.load())
                                                         : elapsed;
            pdf_document_log.warning(QStringLiteral("Page %1 of %2: reading stopped after %3 ms and %4 operations, "
                                                    "%5 ms after it was asked to")
                                         .arg(_page + 1)
                                         .arg(_file)
                                         .arg(elapsed.count())
                                         .arg(_cookie.progress)
                                         .arg(std::max<qint64>(0, (elapsed - asked).count())));
            // A run stopped by its time spent the time it was given. Its own time read again
            // after the stop may come out lower on a busy machine: waits for a processor that it
            // was in when the watcher looked are counted only once it runs again.
            const std::chrono::milliseconds charged = stop == TIME ? _time_budget : std::min(asked, elapsed);
            const FileLedger::Cause cause = stop == TIME   ? FileLedger::Cause::TIME
                                            : stop == WORK ? FileLedger::Cause::WORK
                                                           : FileLedger::Cause::MEMORY;
            const qint64 figure = stop == TIME   ? _time_budget.count()
                                  : stop == WORK ? qint64(PAGE_WORK_BUDGET)
                                                 : _memory->limit >> 20;
            FileLedger::instance().stopped(_file, _page, _run, _grant, charged, cause, figure);
        }
        switch (stop) {
        case NONE:
            break;
        case CANCEL:
            return PdfError(PdfErrorKind::Failed, QStringLiteral("Page reading was cancelled"));
        case TIME:
            if (!_ahead.isEmpty())
                return PdfError(PdfErrorKind::Damaged,
                                QStringLiteral("The page would take more than %1 ms to draw: %2")
                                    .arg(_time_budget.count())
                                    .arg(_ahead),
                                true);
            return PdfError(PdfErrorKind::Damaged,
                            QStringLiteral("The page took more than %1 ms to read").arg(_time_budget.count()), true);
        case WORK:
            return PdfError(PdfErrorKind::Damaged,
                            QStringLiteral("The page holds more than %1 drawing operations").arg(PAGE_WORK_BUDGET));
        case MEMORY:
            return PdfError(PdfErrorKind::Damaged,
                            QStringLiteral("The page needs more than %1 MB to read").arg(_memory->limit >> 20));
        }
        return std::nullopt;
    }

    // The run came to its end in time (after finish() found no stop).
    void completed() const { FileLedger::instance().finished(_file, _page, _run); }

    // Called by the watcher, under its lock, so never after the budget is gone.
    void check()
    {
        if (_stop.load() != NONE)
            return;
        const std::optional<std::int64_t> on_cpu = _clock.on_cpu_ns();
        const bool ran_since_last_look = !on_cpu || *on_cpu != _on_cpu_seen;
        if (on_cpu)
            _on_cpu_seen = *on_cpu;
        Stop stop = NONE;
        // MuPDF counts and polls these fields from its own thread without locks; that is
        // how its cookie is meant to be used.
        if (static_cast<volatile int&>(_cookie.progress) > PAGE_WORK_BUDGET)
            stop = WORK;
        else if (_memory->refused.load())
            stop = MEMORY;
        // The wall clock first: it never runs slower than the task's own, and it is free to read.
        // A task that has not run since the last look may be waiting for a processor, a wait
        // its elapsed time holds until it runs again; it cannot act on a stop before then anyway.
        else if (_clock.wall() > _time_budget && _clock.elapsed() > _time_budget && ran_since_last_look)
            stop = TIME;
        else if (_cancel && asks_to_stop())
            stop = CANCEL;
        if (stop != NONE) {
            _stop_asked_after = _clock.elapsed().count();
            _stop = stop;
            static_cast<volatile int&>(_cookie.abort) = 1;
        }
    }

private:
    bool asks_to_stop() const
    {
        try {
            return _cancel();
        } catch (...) {
            return false;
        }
    }

    fz_cookie _cookie;
    // Shadings painted on this thread while the run lasts end when its cookie is aborted.
    const detail::ShadingStop _shading_stop{&_cookie.abort};
    std::function<bool()> _cancel;
    detail::MemoryBudget* _memory;
    QString _file;
    int _page;
    PageRun _run;
    // Started on the thread that reads the page; time it spent queued behind other work on a
    // busy machine is not the page's.
    const TaskClock _clock = TaskClock::current_thread();
    std::int64_t _on_cpu_seen = _clock.on_cpu_ns().value_or(-1); // by the watcher, at its last look
    const FileLedger::Grant _grant;
    const std::chrono::milliseconds _time_budget;
    std::atomic<Stop> _stop{NONE};
    std::atomic<qint64> _stop_asked_after{-1}; // ms of the task's time when the watcher asked it to stop
    QString _ahead; // what a stop ahead of an operator would have run past the time, on the run's thread
    bool _watched = false;
};

// A triangle mesh of a few kilobytes can hold a hundred thousand triangles that each cover half
// the page: minutes inside one operator. Its painting ends at the run's stop (ShadingStop), but a
// mesh that cannot fit would first spend all the time the page has left. Before a drawing paints
// a mesh on the page's own device, its triangles are walked without touching a pixel (a walk
// that heeds the stop) and what painting them would take is weighed against the time the run has
// left: a mesh that would run past it stops the page as out of time at once, unpainted. A mesh
// the weighing does not see (a Type 3 glyph's, painted by MuPDF's own device) or lets through on
// a machine slower than it assumes ends at the page's stop like any other.
//
// What a pixel of a triangle, a row of it and a triangle take MuPDF to paint on a quiet machine.
constexpr double MESH_NS_PER_PIXEL = 2.0;
constexpr double MESH_NS_PER_ROW = 10.0;
constexpr double MESH_NS_PER_TRIANGLE = 200.0;
// How many triangles the walk weighs between two looks at the stop and at the time left.
constexpr qint64 MESH_TRIANGLES_PER_LOOK = 4096;

struct MeshCost {
    fz_rect clip;        // in the image's pixels
    fz_cookie* cookie = nullptr;
    double left_ns = 0;  // the time the run has left
    double pixels = 0;
    double rows = 0;
    qint64 triangles = 0;
    bool past_time = false;

    double nanoseconds() const
    {
        return pixels * MESH_NS_PER_PIXEL + rows * MESH_NS_PER_ROW + double(triangles) * MESH_NS_PER_TRIANGLE;
    }
};

void leave_vertex(fz_context*, void*, fz_vertex*, const float*) {}

void weigh_triangle(fz_context* ctx, void* arg, fz_vertex* a, fz_vertex* b, fz_vertex* c)
{
    auto* cost = static_cast<MeshCost*>(arg);
    const fz_rect around = {std::min({a->p.x, b->p.x, c->p.x}), std::min({a->p.y, b->p.y, c->p.y}),
                            std::max({a->p.x, b->p.x, c->p.x}), std::max({a->p.y, b->p.y, c->p.y})};
    const fz_rect painted = fz_intersect_rect(around, cost->clip);
    if (!fz_is_empty_rect(painted)) {
        const double width = double(painted.x1) - painted.x0;
        const double height = double(painted.y1) - painted.y0;
        const double area = std::abs((double(b->p.x) - a->p.x) * (double(c->p.y) - a->p.y)
                                     - (double(c->p.x) - a->p.x) * (double(b->p.y) - a->p.y))
                            / 2.0;
        cost->pixels += std::min(area, width * height);
        cost->rows += height;
    }
    if (++cost->triangles % MESH_TRIANGLES_PER_LOOK == 0) {
        if (static_cast<volatile int&>(cost->cookie->abort) != 0)
            fz_throw(ctx, FZ_ERROR_ABORT, "stopped while weighing a shading");
        if (cost->nanoseconds() > cost->left_ns) {
            cost->past_time = true;
            fz_throw(ctx, FZ_ERROR_ABORT, "a shading past the page's time");
        }
    }
}

// Stands between a draw device and its shadings for as long as it lives, on this thread.
class MeshGate {
public:
    MeshGate(fz_device* device, PageBudget& budget, fz_matrix transform, fz_irect area)
        : _device(device), _budget(budget), _transform(transform), _area(area)
    {
        _fill_shade = std::exchange(device->fill_shade, device->fill_shade != nullptr ? gated_fill_shade : nullptr);
        _previous = std::exchange(t_gate, this);
    }
    ~MeshGate()
    {
        _device->fill_shade = _fill_shade;
        t_gate = _previous;
    }
    MeshGate(const MeshGate&) = delete;
    MeshGate& operator=(const MeshGate&) = delete;

private:
    static void gated_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                                 fz_color_params params)
    {
        MeshGate* gate = t_gate;
        if (gate == nullptr || gate->_device != dev)
            return;
        if (shade->type >= FZ_MESH_TYPE4 && shade->type <= FZ_MESH_TYPE7 && !gate->in_time(ctx, dev, shade, ctm))
            return;
        gate->_fill_shade(ctx, dev, shade, ctm, alpha, params);
    }

    // Whether painting the mesh fits the time the run has left; stops the run when it does not.
    bool in_time(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm)
    {
        MeshCost cost;
        cost.clip = fz_intersect_rect(fz_transform_rect(fz_device_current_scissor(ctx, dev), _transform),
                                      fz_rect_from_irect(_area));
        if (fz_is_empty_rect(cost.clip))
            return true;
        cost.cookie = _budget.cookie();
        cost.left_ns = std::max<double>(0.0, double(_budget.time_left().count()) * 1e6);
        bool stopped = false;
        fz_var(stopped);
        fz_try(ctx)
        {
            const fz_matrix to_pixels = fz_concat(shade->matrix, fz_concat(ctm, _transform));
            fz_process_shade(ctx, shade, to_pixels, cost.clip, leave_vertex, weigh_triangle, &cost);
        }
        fz_catch(ctx)
        {
            // A mesh whose data breaks off paints as far as the walk went; a stop ends the run.
            stopped = fz_caught(ctx) == FZ_ERROR_ABORT && !cost.past_time;
        }
        if (stopped)
            return false;
        if (cost.past_time || cost.nanoseconds() > cost.left_ns) {
            _budget.stop_ahead(QStringLiteral("it paints a shading of %1 triangles or more").arg(cost.triangles));
            return false;
        }
        return true;
    }

    static thread_local MeshGate* t_gate;
    fz_device* _device;
    PageBudget& _budget;
    const fz_matrix _transform; // of the draw device: from the page to the image's pixels
    const fz_irect _area;       // the image's pixels
    decltype(fz_device::fill_shade) _fill_shade = nullptr;
    MeshGate* _previous = nullptr;
};

thread_local MeshGate* MeshGate::t_gate = nullptr;

void BudgetWatcher::watch()
{
    std::unique_lock lock(_lock);
    for (;;) {
        if (_budgets.empty())
            _wake.wait(lock, [this] { return !_budgets.empty(); });
        else
            _wake.wait_for(lock, BUDGET_POLL);
        for (PageBudget* budget : _budgets)
            budget->check();
    }
}

int search_stext(fz_context* ctx, fz_stext_page* stext, const char* needle, int* marks, fz_quad* quads, int capacity,
                 detail::CaughtError& error)
{
    int count = 0;
    fz_var(count);
    fz_try(ctx)
    {
        count = fz_search_stext_page(ctx, stext, needle, marks, quads, capacity);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    return count;
}

} // namespace

std::chrono::milliseconds page_time_budget()
{
    return std::chrono::milliseconds(g_page_time_budget_ms.load());
}

void set_page_time_budget(std::chrono::milliseconds budget)
{
    g_page_time_budget_ms = std::max<qint64>(1, budget.count());
}

qint64 page_text_memory_budget()
{
    return g_page_text_memory_budget.load();
}

void set_page_text_memory_budget(qint64 bytes)
{
    g_page_text_memory_budget = std::max<qint64>(HELD_BYTES_PER_CHARACTER, bytes);
}

qint64 page_text_character_budget()
{
    return std::min<qint64>(page_text_memory_budget() / HELD_BYTES_PER_CHARACTER, std::numeric_limits<int>::max());
}

void set_page_account_clock(std::function<qint64()> clock)
{
    const std::lock_guard lock(g_account_clock_lock);
    g_account_clock = std::move(clock);
}

namespace detail {

struct DocumentState {
    fz_context* ctx = nullptr;
    pdf_document* doc = nullptr;
    QString path;
    QString account; // the file's name in the page budget's ledger: path, size and modification time
    std::chrono::milliseconds time_limit{0}; // the most any run over a page of this handle takes; none at 0
    int page_count = 0;
    bool encrypted = false;
    bool repaired = false;
    bool pages_left_out = false;
    std::optional<std::vector<PageLabelRule>> label_rules;
    VisitedObjects* image_walk = nullptr; // the objects pages' image checks have looked at
    VisitedObjects* contents_walk = nullptr; // the pages' contents those checks have looked at
    // By object number (of the image, or of the content stream holding an inline image) and
    // inline image number (0 for an image object): what those checks reduced or left out.
    std::map<std::pair<int, int>, KeptImage> reduced_images;
    // Set once a check could not look at every inline image of a content stream: from then on each
    // page's check looks at everything the page draws again, not only what no page looked at
    // before, so a stream left part-way is looked at again by every page that draws it.
    bool walk_every_page = false;

    DocumentState() = default;
    DocumentState(const DocumentState&) = delete;
    DocumentState& operator=(const DocumentState&) = delete;
    ~DocumentState()
    {
        if (image_walk != nullptr)
            drop_visited(ctx, image_walk);
        if (contents_walk != nullptr)
            drop_visited(ctx, contents_walk);
        if (doc != nullptr)
            fz_drop_document(ctx, &doc->super);
        if (ctx != nullptr)
            drop_context(ctx);
    }

    void check_index(int page_index) const
    {
        if (page_index < 0 || page_index >= page_count)
            throw PdfError(PdfErrorKind::PageOutOfRange,
                           QStringLiteral("Page %1 is outside the document (%2 pages)").arg(page_index).arg(page_count));
    }
};

struct PageState {
    std::shared_ptr<DocumentState> document;
    int index = 0;
    fz_page* page = nullptr;
    fz_rect bounds = fz_empty_rect;  // as MuPDF bounds the loaded page; it does not change
    QRectF rect;
    int rotation = 0;
    fz_stext_page* stext = nullptr;
    QString text_stop; // why `stext` holds only the text ahead of where its budget stopped the page
    std::optional<TextPage> text_page;
    // The images this page's check reached first and reduced or left out: those drawn only
    // through patterns, glyphs or annotations are not among the page's image XObjects.
    std::vector<KeptImage> kept_images;
    // This page's check could not look at every inline image it draws: a run could decode one
    // whole, so none is made; the page is looked at again when it is loaded again.
    bool unexamined = false;
    bool unexamined_for_time = false; // the check ran out of the page's time, which says nothing of damage
    std::chrono::milliseconds look_time{0}; // the time the check was given
    bool whole_time = false; // its runs get the whole page budget (PageTime::Whole)

    // Throws for a page whose check was left part-way, before any run over it.
    void refuse_unexamined() const
    {
        if (unexamined_for_time)
            throw PdfError(PdfErrorKind::Damaged,
                           QStringLiteral("The page took more than %1 ms to look through its inline images before "
                                          "reading it")
                               .arg(look_time.count()),
                           true);
        if (unexamined)
            throw PdfError(PdfErrorKind::Damaged,
                           QStringLiteral("The page's inline images could not all be looked at before reading it"));
    }

    PageState() = default;
    PageState(const PageState&) = delete;
    PageState& operator=(const PageState&) = delete;
    ~PageState()
    {
        fz_context* ctx = document->ctx;
        if (stext != nullptr)
            fz_drop_stext_page(ctx, stext);
        if (page != nullptr)
            fz_drop_page(ctx, page);
    }

    fz_stext_page* structured_text()
    {
        if (stext != nullptr)
            return stext;
        fz_context* ctx = document->ctx;
        fz_page* loaded = page;
        fz_stext_page* made = nullptr;
        fz_device* device = nullptr;
        refuse_unexamined();
        PageBudget budget({}, memory_budget_of(ctx), document->account, index, PageRun{}, document->time_limit,
                          whole_time);
        fz_cookie* cookie = budget.cookie();
        CaughtError error;
        fz_var(made);
        fz_var(device);
        fz_try(ctx)
        {
            fz_stext_options options;
            std::memset(&options, 0, sizeof(options));
            options.flags = STEXT_FLAGS;
            made = fz_new_stext_page(ctx, fz_bound_page(ctx, loaded));
            device = fz_new_stext_device(ctx, made, &options);
            if (device->fill_shade != nullptr)
                device->fill_shade = fill_shade_unpainted;
        }
        fz_catch(ctx)
        {
            error.capture(ctx);
        }
        const qint64 held = page_text_character_budget();
        GlyphTally tally;
        if (!error.failed) {
            const TallyScope counted(tally, device, cookie, held);
            fz_try(ctx)
            {
                fz_run_page_contents(ctx, loaded, device, fz_identity, cookie);
            }
            fz_catch(ctx)
            {
                error.capture(ctx);
            }
        }
        // Closing the device finishes the lines and blocks gathered so far, also after a stop.
        bool closed = false;
        fz_var(closed);
        if (device != nullptr) {
            fz_try(ctx)
            {
                fz_close_device(ctx, device);
                closed = true;
            }
            fz_always(ctx)
            {
                fz_drop_device(ctx, device);
            }
            fz_catch(ctx)
            {
                if (!error.failed)
                    error.capture(ctx);
            }
        }
        // A run that ended between two operators (by its time or its work, by the tally, or at
        // the end of the page) read what it kept soundly; its accents are joined while the page's
        // budget still runs, so that the join counts in the page's time and stops with it. A page
        // already out of its time gets a moment for the join of what it kept.
        const PageBudget::Stop read_stop = budget.stop_seen();
        const bool read_ended_for_time = read_stop == PageBudget::TIME || read_stop == PageBudget::WORK;
        const bool readable = closed && (read_ended_for_time || (read_stop == PageBudget::NONE && tally.full));
        if (readable || (read_stop == PageBudget::NONE && !error.failed)) {
            if (read_ended_for_time) {
                // What the page shows ahead of its costly part is its text as far as it goes.
                cut_structured_text(ctx, made, int(std::min<qint64>(MAX_KEPT_UNITS, held)));
                drop_unmapped_glyphs(ctx, made);
                const TaskClock moment_clock = TaskClock::current_thread();
                const std::chrono::milliseconds moment = std::max(std::chrono::milliseconds(1), budget.granted() / 20);
                join_drawn_accents(ctx, made, [&] { return moment_clock.elapsed() > moment; });
            } else {
                if (tally.full)
                    cut_structured_text(ctx, made, int(held));
                drop_unmapped_glyphs(ctx, made);
                join_drawn_accents(ctx, made, budget.stop_asked());
            }
        }
        bool keep = false;
        const std::optional<PdfError> stop = budget.finish(&keep);
        if (stop && keep && (readable || !error.failed)) {
            // Out of time in the reading or in the join of what it read: the text ahead of the stop.
            if (!read_ended_for_time)
                cut_structured_text(ctx, made, MAX_KEPT_UNITS);
            stext = made;
            text_stop = stop->message();
            return stext;
        }
        if (!stop && tally.full && closed) {
            // Ended by the tally's own stop, which MuPDF may report as a failure of the content.
            stext = made;
            text_stop = QStringLiteral("The page's text needs more than the %1 MB a page's words may take")
                            .arg(page_text_memory_budget() >> 20);
            pdf_document_log.warning(QStringLiteral("Page %1 of %2: %3; its first %4 characters are kept")
                                         .arg(index + 1)
                                         .arg(document->path, text_stop)
                                         .arg(held));
            return stext;
        }
        if (stop || error.failed) {
            fz_drop_stext_page(ctx, made);
            if (stop)
                throw *stop;
            error.raise(PdfErrorKind::Damaged);
        }
        budget.completed();
        stext = made;
        return stext;
    }
};

} // namespace detail

PdfDocument::PdfDocument(std::shared_ptr<detail::DocumentState> state) : _state(std::move(state)) {}

PdfDocument PdfDocument::open(const QString& path)
{
    return open_document(path, true);
}

PdfDocument PdfDocument::open_as_claimed(const QString& path)
{
    return open_document(path, false);
}

PdfDocument PdfDocument::open_document(const QString& path, bool walk_page_tree)
{
    auto state = std::make_shared<detail::DocumentState>();
    state->path = path;
    const QFileInfo info(path);
    state->account = QStringLiteral("%1|%2|%3")
                         .arg(info.absoluteFilePath())
                         .arg(info.size())
                         .arg(info.lastModified().toMSecsSinceEpoch());
    state->ctx = detail::new_context();
    state->doc = detail::open_pdf(state->ctx, path, true);
    fz_context* ctx = state->ctx;
    pdf_document* doc = state->doc;
    int pages = 0;
    int encrypted = 0;
    int repaired = 0;
    detail::CaughtError error;
    fz_try(ctx)
    {
        pages = pdf_count_pages(ctx, doc);
        encrypted = doc->crypt != nullptr;
        repaired = pdf_was_repaired(ctx, doc);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        error.raise(PdfErrorKind::Damaged);
    // The tree's /Count is only a claim (a one-page file may claim 150,000 pages, or 2^31 - 1):
    // everyone asking for the page count gets the pages that are there.
    bool left_out = false;
    const int found = walk_page_tree ? detail::settle_page_tree(ctx, doc, &left_out) : -1;
    if (found >= 0)
        pages = found;
    // /Count past the int range comes back negative: such a tree claims nothing.
    state->page_count = std::max(0, pages);
    state->encrypted = encrypted != 0;
    state->repaired = repaired != 0;
    state->pages_left_out = left_out;
    return PdfDocument(std::move(state));
}

QString PdfDocument::path() const
{
    return _state->path;
}

int PdfDocument::page_count() const
{
    return _state->page_count;
}

bool PdfDocument::is_encrypted() const
{
    return _state->encrypted;
}

bool PdfDocument::was_repaired() const
{
    return _state->repaired;
}

bool PdfDocument::pages_left_out() const
{
    return _state->pages_left_out;
}

int PdfDocument::first_damaged_page() const
{
    const std::vector<int> damaged = damaged_pages();
    return damaged.empty() ? -1 : damaged.front();
}

std::vector<int> PdfDocument::damaged_pages() const
{
    if (!_state->repaired)
        return {};
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    const int pages = _state->page_count;
    // Filled inside fz_try: a plain array MuPDF does not know about, no destructor in the way.
    std::vector<char> marks(static_cast<std::size_t>(std::max(0, pages)), 0);
    char* marked = marks.data();
    int current = 0;
    detail::CaughtError error;
    fz_var(current);
    fz_try(ctx)
    {
        // A content part that is a reference to nothing (an object past the cut) draws nothing.
        const auto missing = [&](pdf_obj* part) {
            return pdf_is_indirect(ctx, part) && !pdf_is_stream(ctx, part);
        };
        for (int i = 0; i < pages; ++i) {
            current = i;
            pdf_obj* page = pdf_lookup_page_obj(ctx, doc, i);
            pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
            if (!pdf_is_dict(ctx, page)) {
                marked[i] = 1;
            } else if (pdf_is_array(ctx, contents)) {
                for (int k = 0; k < pdf_array_len(ctx, contents); ++k) {
                    if (missing(pdf_array_get(ctx, contents, k))) {
                        marked[i] = 1;
                        break;
                    }
                }
            } else if (contents != nullptr && missing(contents)) {
                marked[i] = 1;
            }
        }
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    // A page tree that breaks while it is walked is damaged from where the walk stopped.
    if (error.failed)
        std::fill(marks.begin() + current, marks.end(), 1);
    std::vector<int> damaged;
    for (int i = 0; i < pages; ++i)
        if (marks[static_cast<std::size_t>(i)])
            damaged.push_back(i);
    return damaged;
}

QSizeF PdfDocument::page_size(int page_index) const
{
    _state->check_index(page_index);
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_rect bounds = fz_empty_rect;
    detail::CaughtError error;
    fz_try(ctx)
    {
        pdf_obj* page_object = pdf_lookup_page_obj(ctx, doc, page_index);
        fz_rect box;
        fz_matrix ctm;
        pdf_page_obj_transform(ctx, page_object, &box, &ctm);
        bounds = fz_transform_rect(box, ctm);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        error.raise(PdfErrorKind::Damaged);
    return QSizeF(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
}

std::vector<QSizeF> PdfDocument::page_sizes() const
{
    const int count = page_count();
    std::vector<QSizeF> sizes;
    sizes.reserve(static_cast<size_t>(count));
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    bool tree_loaded = false;
    detail::CaughtError error;
    fz_var(tree_loaded);
    fz_try(ctx)
    {
        // The page map makes each lookup below constant time; without it every lookup walks the
        // tree's kids from the start.
        pdf_load_page_tree(ctx, doc);
        tree_loaded = true;
        for (int index = 0; index < count; ++index) {
            pdf_obj* page_object = pdf_lookup_page_obj(ctx, doc, index);
            fz_rect box;
            fz_matrix ctm;
            pdf_page_obj_transform(ctx, page_object, &box, &ctm);
            const fz_rect bounds = fz_transform_rect(box, ctm);
            sizes.emplace_back(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
        }
    }
    fz_always(ctx)
    {
        if (tree_loaded)
            pdf_drop_page_tree(ctx, doc);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (!error.failed)
        return sizes;
    // One object in the tree that is not a page makes the whole map fail, while lookups that do not
    // pass it still find their pages (and MuPDF draws them). Such a tree is asked page by page.
    pdf_document_log.warning(QStringLiteral("Page tree of %1 is damaged (%2); its pages are looked up one by one")
                       .arg(_state->path, error.text()));
    sizes.clear();
    for (int index = 0; index < count; ++index) {
        try {
            sizes.push_back(page_size(index));
        } catch (const PdfError&) {
            sizes.emplace_back();
        }
    }
    return sizes;
}

int PdfDocument::page_rotation(int page_index) const
{
    _state->check_index(page_index);
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    int rotate = 0;
    detail::CaughtError error;
    fz_try(ctx)
    {
        pdf_obj* page_object = pdf_lookup_page_obj(ctx, doc, page_index);
        rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page_object, PDF_NAME(Rotate)));
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        error.raise(PdfErrorKind::Damaged);
    return normalise_rotation(rotate);
}

std::vector<PageLabelRule> PdfDocument::page_label_rules() const
{
    if (!_state->label_rules)
        _state->label_rules = detail::read_page_label_rules(_state->ctx, _state->doc);
    return *_state->label_rules;
}

QString PdfDocument::page_label(int page_index) const
{
    _state->check_index(page_index);
    if (!_state->label_rules)
        _state->label_rules = detail::read_page_label_rules(_state->ctx, _state->doc);
    return format_page_label(*_state->label_rules, page_index);
}

PdfMetadata PdfDocument::metadata() const
{
    static const char* const KEYS[] = {"Title",   "Author",       "Subject", "Keywords", "Creator",
                                       "Producer", "CreationDate", "ModDate", "Trapped"};
    constexpr int KEY_COUNT = sizeof(KEYS) / sizeof(KEYS[0]);
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    const char* values[KEY_COUNT] = {};
    detail::CaughtError error;
    fz_try(ctx)
    {
        pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
        for (int i = 0; i < KEY_COUNT; ++i) {
            pdf_obj* value = pdf_dict_gets(ctx, info, KEYS[i]);
            if (pdf_is_string(ctx, value))
                values[i] = pdf_to_text_string(ctx, value);
            else if (pdf_is_name(ctx, value))
                values[i] = pdf_to_name(ctx, value);
            else if (pdf_is_bool(ctx, value))
                values[i] = pdf_to_bool(ctx, value) ? "True" : "False";
        }
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        pdf_document_log.warning(QStringLiteral("Document information of %1 is damaged: %2").arg(_state->path, error.text()));
    auto text = [&](int i) { return values[i] != nullptr ? QString::fromUtf8(values[i]) : QString(); };
    PdfMetadata result;
    result.title = text(0);
    result.author = text(1);
    result.subject = text(2);
    result.keywords = text(3);
    result.creator = text(4);
    result.producer = text(5);
    result.creation_date = text(6);
    result.modification_date = text(7);
    result.trapped = text(8);
    return result;
}

QByteArray PdfDocument::xmp_metadata() const
{
    constexpr size_t MAX_PACKET = 1 << 20;
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_buffer* buffer = nullptr;
    QByteArray packet;
    detail::CaughtError error;
    fz_var(buffer);
    fz_try(ctx)
    {
        pdf_obj* stream = pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)), PDF_NAME(Metadata));
        if (pdf_is_stream(ctx, stream)) {
            buffer = pdf_load_stream(ctx, stream);
            unsigned char* data = nullptr;
            const size_t length = fz_buffer_storage(ctx, buffer, &data);
            if (length <= MAX_PACKET)
                packet = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
        }
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed) {
        pdf_document_log.warning(QStringLiteral("XMP metadata of %1 is damaged: %2").arg(_state->path, error.text()));
        return {};
    }
    return packet;
}

std::vector<OutlineEntry> PdfDocument::outline() const
{
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_outline* root = nullptr;
    detail::VisitedObjects* visited = nullptr;
    OutlineBranchStack stack{nullptr, 0, 0};
    bool loadable = false;
    detail::CaughtError error;
    fz_var(root);
    fz_var(visited);
    fz_var(stack);
    fz_var(loadable);
    fz_try(ctx)
    {
        visited = detail::new_visited(ctx, doc);
        loadable = outline_is_loadable(ctx, doc, visited, &stack);
        if (loadable)
            root = fz_load_outline(ctx, &doc->super);
    }
    fz_always(ctx)
    {
        detail::drop_visited(ctx, visited);
        fz_free(ctx, stack.items);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    std::vector<OutlineEntry> entries;
    if (error.failed) {
        pdf_document_log.warning(QStringLiteral("Outline of %1 is damaged: %2").arg(_state->path, error.text()));
        return entries;
    }
    if (!loadable) {
        pdf_document_log.warning(QStringLiteral("Outline of %1 is not a tree of at most %2 levels; it is left out")
                           .arg(_state->path)
                           .arg(MAX_OUTLINE_DEPTH));
        return entries;
    }
    // Depth-first, iteratively: a hostile outline can nest deeper than the stack allows.
    std::vector<std::pair<const fz_outline*, int>> pending;
    if (root != nullptr)
        pending.emplace_back(root, 1);
    while (!pending.empty()) {
        auto [item, level] = pending.back();
        pending.pop_back();
        OutlineEntry entry;
        entry.level = level;
        entry.title = QString::fromUtf8(item->title != nullptr ? item->title : "");
        // Without a link MuPDF still fills in page 0.
        const bool in_document = item->uri != nullptr && item->page.page >= 0 && item->page.page < _state->page_count;
        entry.page_index = in_document ? item->page.page : -1;
        entries.push_back(std::move(entry));
        if (item->next != nullptr)
            pending.emplace_back(item->next, level);
        if (item->down != nullptr)
            pending.emplace_back(item->down, level + 1);
    }
    fz_drop_outline(ctx, root);
    return entries;
}

PdfPage PdfDocument::page(int page_index, PageTime time) const
{
    _state->check_index(page_index);
    fz_context* ctx = _state->ctx;
    pdf_document* doc = _state->doc;
    fz_page* page = nullptr;
    fz_rect bounds = fz_empty_rect;
    int rotate = 0;
    detail::RefusedImages refused;
    bool images_checked = true;
    // What this check alone looked at, when every page's check looks at everything again.
    detail::VisitedObjects* own_image_walk = nullptr;
    detail::VisitedObjects* own_contents_walk = nullptr;
    detail::VisitedObjects** image_walk = _state->walk_every_page ? &own_image_walk : &_state->image_walk;
    detail::VisitedObjects** contents_walk = _state->walk_every_page ? &own_contents_walk : &_state->contents_walk;
    detail::CaughtError error;
    // A page whose look ran out of time before is looked at again for a moment only, on whichever
    // handle loads it, as a page whose reading ran out is read again; unless the caller asks for
    // the whole budget.
    const PageRun look{PageRun::LOOK, 0.0, 0};
    const FileLedger::Grant look_grant =
        within_limit(FileLedger::instance().budget_for(_state->account, page_index, look, time == PageTime::Whole),
                     _state->time_limit);
    const detail::LookTimeBudget look_time(look_grant.time);
    const TaskClock look_clock = TaskClock::current_thread();
    fz_var(page);
    fz_var(images_checked);
    fz_var(own_image_walk);
    fz_var(own_contents_walk);
    fz_try(ctx)
    {
        page = fz_load_page(ctx, &doc->super, page_index);
        bounds = fz_bound_page(ctx, page);
        pdf_page* loaded = pdf_page_from_fz_page(ctx, page);
        if (loaded != nullptr) {
            rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, loaded->obj, PDF_NAME(Rotate)));
            // Before anything draws the page or reads its text: MuPDF decodes a JPEG 2000 image
            // as soon as a run meets it, text runs included.
            if (*image_walk == nullptr)
                *image_walk = detail::new_visited(ctx, doc);
            if (*contents_walk == nullptr)
                *contents_walk = detail::new_visited(ctx, doc);
            images_checked =
                detail::refuse_oversized_images(ctx, doc, loaded->obj, *image_walk, *contents_walk, &refused);
        }
    }
    fz_always(ctx)
    {
        if (own_image_walk != nullptr)
            detail::drop_visited(ctx, own_image_walk);
        if (own_contents_walk != nullptr)
            detail::drop_visited(ctx, own_contents_walk);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    std::vector<detail::KeptImage> kept_images(refused.kept, refused.kept + refused.kept_count);
    fz_free(ctx, refused.kept);
    // A stream looked at again after an earlier look was left part-way numbers its inline images
    // from 1 again: those it edits now are others than the ones edited then.
    for (detail::KeptImage& kept : kept_images) {
        if (kept.inline_number > 0)
            while (_state->reduced_images.count({kept.xref, kept.inline_number}) != 0)
                ++kept.inline_number;
        _state->reduced_images[{kept.xref, kept.inline_number}] = kept;
    }
    if (refused.out_of_time > 0)
        FileLedger::instance().stopped(_state->account, page_index, look, look_grant,
                                       std::min(look_clock.elapsed(), look_grant.time), FileLedger::Cause::TIME,
                                       look_grant.time.count());
    else if (!error.failed && refused.unexamined == 0)
        FileLedger::instance().finished(_state->account, page_index, look);
    if (refused.unexamined > 0) {
        // Drawn by no run (the page refuses each); no picture of it is known to be left out.
        _state->walk_every_page = true;
        pdf_document_log.warning(QStringLiteral("Page %1 of %2: the inline images of %3 content stream(s) (the first "
                                                "object %4) could not all be looked at; the page is not read until "
                                                "they are")
                                     .arg(page_index + 1)
                                     .arg(_state->path)
                                     .arg(refused.unexamined)
                                     .arg(refused.first_unexamined_xref));
    }
    if (error.failed) {
        fz_drop_page(ctx, page);
        error.raise(PdfErrorKind::Damaged);
    }
    if (refused.count > 0)
        pdf_document_log.warning(QStringLiteral("Page %1 of %2: %3 image(s) left out; decoding image object %4 "
                                                "would take %5 MB, more than its %6 MB budget leaves")
                                     .arg(page_index + 1)
                                     .arg(_state->path)
                                     .arg(refused.count)
                                     .arg(refused.first_xref)
                                     .arg(refused.first_bytes >> 20)
                                     .arg(detail::memory_budget_of(ctx)->limit >> 20));
    if (refused.reduced > 0)
        pdf_document_log.warning(QStringLiteral("Page %1 of %2: %3 image(s) too large to decode whole are drawn at a "
                                                "reduced resolution")
                                     .arg(page_index + 1)
                                     .arg(_state->path)
                                     .arg(refused.reduced));
    if (!images_checked)
        pdf_document_log.warning(
            QStringLiteral("Page %1 of %2: the images of damaged resources were not looked at before drawing")
                .arg(page_index + 1)
                .arg(_state->path));
    auto state = std::make_shared<detail::PageState>();
    state->document = _state;
    state->index = page_index;
    state->page = page;
    state->bounds = bounds;
    state->rect = to_rect(bounds);
    state->rotation = normalise_rotation(rotate);
    state->unexamined = refused.unexamined > 0;
    state->unexamined_for_time = refused.out_of_time > 0;
    state->look_time = look_grant.time;
    state->whole_time = time == PageTime::Whole;
    state->kept_images = std::move(kept_images);
    return PdfPage(std::move(state));
}

void PdfDocument::limit_page_time(std::chrono::milliseconds most)
{
    _state->time_limit = std::max(most, std::chrono::milliseconds(0));
}

PageTextResult PdfDocument::page_text(int page_index) const
{
    _state->check_index(page_index);
    PageTextResult result;
    try {
        const PdfPage loaded = page(page_index);
        result.text = loaded.text();
        result.failure = loaded.text_stop();
        result.stopped = !result.failure.isEmpty();
        result.read = !result.stopped;
    } catch (const PdfError& failure) {
        if (failure.kind() == PdfErrorKind::PageOutOfRange)
            throw;
        result.failure = failure.message();
        pdf_document_log.warning(QStringLiteral("Page %1 of %2 could not be read: %3")
                                     .arg(page_index + 1)
                                     .arg(_state->path, result.failure));
    }
    return result;
}

PdfPage::PdfPage(std::shared_ptr<detail::PageState> state) : _state(std::move(state)) {}

int PdfPage::index() const
{
    return _state->index;
}

QRectF PdfPage::rect() const
{
    return _state->rect;
}

int PdfPage::rotation() const
{
    return _state->rotation;
}

namespace {

// The part `bounds` of the page at `scale`, as PdfPage::render describes; `shown` (may be null)
// learns the area of the page the image covers, its edges rounded out to whole pixels.
QImage render_page_rect(const detail::PageState& state, const fz_rect& bounds, double scale,
                        const std::function<bool()>& cancel, QRectF* shown)
{
    if (!(scale > 0.0) || !std::isfinite(scale))
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("Invalid render scale %1").arg(scale));
    fz_context* ctx = state.document->ctx;
    fz_page* page = state.page;
    detail::CaughtError error;
    // A page may claim any size; one beyond the pixel budget is drawn smaller, at the largest
    // scale that fits (the image's resolution says which). Rounding the edges outwards can add a
    // row or a column, so the scale shrinks until the rounded image fits. The part drawn is moved
    // to the origin first: MuPDF clamps pixel coordinates past 2^24, which a part of a page of
    // millions of points would pass.
    fz_matrix ctm = fz_identity;
    fz_irect box = fz_empty_irect;
    qint64 pixels = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        ctm = fz_concat(fz_translate(-bounds.x0, -bounds.y0), fz_scale(static_cast<float>(scale), static_cast<float>(scale)));
        box = fz_round_rect(fz_transform_rect(bounds, ctm));
        pixels = qint64(box.x1 - box.x0) * qint64(box.y1 - box.y0);
        if (pixels <= MAX_RENDER_PIXELS)
            break;
        scale *= std::sqrt(double(MAX_RENDER_PIXELS) / double(pixels)) * 0.999;
    }
    const int width = box.x1 - box.x0;
    const int height = box.y1 - box.y0;
    if (width <= 0 || height <= 0)
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("The page has no area to render"));
    if (pixels > MAX_RENDER_PIXELS)
        throw PdfError(PdfErrorKind::Failed,
                       QStringLiteral("A %1 x %2 page image is too large to render").arg(width).arg(height));

    // MuPDF draws straight into the image's own rows.
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        throw PdfError(PdfErrorKind::Failed,
                       QStringLiteral("Not enough memory for a %1 x %2 page image").arg(width).arg(height));
    unsigned char* samples = image.bits();
    const int stride = static_cast<int>(image.bytesPerLine());
    fz_pixmap* pixmap = nullptr;
    fz_device* device = nullptr;
    const PageRun run{PageRun::RENDER, scale, pixels};
    const int dots_per_meter = static_cast<int>(std::lround(scale * 72.0 / 0.0254));
    state.refuse_unexamined();
    PageBudget budget(cancel, detail::memory_budget_of(ctx), state.document->account, state.index, run,
                      state.document->time_limit, state.whole_time);
    fz_cookie* cookie = budget.cookie();
    fz_var(pixmap);
    fz_var(device);
    fz_try(ctx)
    {
        pixmap = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), width, height, nullptr, 0, stride, samples);
        pixmap->x = box.x0;
        pixmap->y = box.y0;
        fz_clear_pixmap_with_value(ctx, pixmap, 0xff);
        device = fz_new_draw_device(ctx, ctm, pixmap);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (!error.failed) {
        const MeshGate gate(device, budget, ctm, box);
        fz_try(ctx)
        {
            fz_run_page(ctx, page, device, fz_identity, cookie);
            fz_close_device(ctx, device);
        }
        fz_catch(ctx)
        {
            error.capture(ctx);
        }
    }
    fz_drop_device(ctx, device);
    fz_drop_pixmap(ctx, pixmap);
    // MuPDF caches a Type 3 glyph whose drawing a stop cut short (a shading's painting, an
    // allocation refused) as if whole: later drawings on this handle would show it so.
    if (budget.stopped())
        fz_purge_glyph_cache(ctx);
    // A stop may surface as MuPDF's own abort error: the stop's reason is the one to give.
    budget.raise_if_stopped();
    if (error.failed)
        error.raise(PdfErrorKind::Damaged);
    budget.completed();
    image.setDotsPerMeterX(dots_per_meter);
    image.setDotsPerMeterY(dots_per_meter);
    if (shown != nullptr)
        *shown = QRectF(QPointF(bounds.x0 + box.x0 / scale, bounds.y0 + box.y0 / scale),
                        QPointF(bounds.x0 + box.x1 / scale, bounds.y0 + box.y1 / scale));
    return image;
}

} // namespace

QImage PdfPage::render(double scale, const std::function<bool()>& cancel) const
{
    return render_page_rect(*_state, _state->bounds, scale, cancel, nullptr);
}

AreaImage PdfPage::render_drawn(double scale, const std::function<bool()>& cancel) const
{
    const fz_rect bounds = _state->bounds;
    const fz_irect whole = fz_round_rect(fz_transform_rect(bounds, fz_scale(float(scale), float(scale))));
    fz_rect area = bounds;
    if (std::isfinite(scale) && scale > 0.0
        && qint64(whole.x1 - whole.x0) * qint64(whole.y1 - whole.y0) > MAX_RENDER_PIXELS) {
        const QRectF drawing = drawn_area(cancel);
        // A page that draws nothing, or all over itself, is drawn whole, as render() draws it.
        if (!drawing.isEmpty())
            area = fz_intersect_rect(bounds, fz_make_rect(float(drawing.left()), float(drawing.top()),
                                                          float(drawing.right()), float(drawing.bottom())));
        if (fz_is_empty_rect(area))
            area = bounds;
    }
    AreaImage drawn;
    if (area.x0 == bounds.x0 && area.y0 == bounds.y0 && area.x1 == bounds.x1 && area.y1 == bounds.y1) {
        drawn.image = render_page_rect(*_state, bounds, scale, cancel, nullptr);
        drawn.area = _state->rect;
    } else {
        drawn.image = render_page_rect(*_state, area, scale, cancel, &drawn.area);
    }
    return drawn;
}

QRectF PdfPage::drawn_area(const std::function<bool()>& cancel) const
{
    fz_context* ctx = _state->document->ctx;
    fz_page* page = _state->page;
    detail::CaughtError error;
    fz_rect area = fz_empty_rect;
    fz_device* device = nullptr;
    // The marks a drawing makes, without their pixels: accounted as a drawing at no scale, so a
    // page whose drawing runs out here is not drawn at any scale after.
    const PageRun run{PageRun::RENDER, 0.0, 0};
    _state->refuse_unexamined();
    PageBudget budget(cancel, detail::memory_budget_of(ctx), _state->document->account, _state->index, run,
                      _state->document->time_limit, _state->whole_time);
    fz_cookie* cookie = budget.cookie();
    fz_var(device);
    fz_try(ctx)
    {
        device = fz_new_bbox_device(ctx, &area);
        fz_run_page(ctx, page, device, fz_identity, cookie);
        fz_close_device(ctx, device);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    budget.raise_if_stopped();
    if (error.failed)
        error.raise(PdfErrorKind::Damaged);
    return fz_is_empty_rect(area) || fz_is_infinite_rect(area) ? QRectF() : to_rect(area);
}


TextPage PdfPage::text_page() const
{
    if (!_state->text_page) {
        fz_stext_page* stext = _state->structured_text();
        _state->text_page = convert_text_page(_state->document->ctx, stext, _state->rect);
    }
    return *_state->text_page;
}

QString PdfPage::text_stop() const
{
    _state->structured_text();
    return _state->text_stop;
}

std::vector<Word> PdfPage::words() const
{
    if (!_state->text_page)
        text_page();
    return extract_words(*_state->text_page);
}

QString PdfPage::text() const
{
    fz_stext_page* stext = _state->structured_text();
    fz_context* ctx = _state->document->ctx;
    fz_buffer* buffer = nullptr;
    unsigned char* data = nullptr;
    size_t length = 0;
    detail::CaughtError error;
    fz_var(buffer);
    fz_try(ctx)
    {
        buffer = fz_new_buffer_from_stext_page(ctx, stext);
        length = fz_buffer_storage(ctx, buffer, &data);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed) {
        fz_drop_buffer(ctx, buffer);
        error.raise(PdfErrorKind::Failed);
    }
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    fz_drop_buffer(ctx, buffer);
    return text;
}

std::vector<SearchHit> PdfPage::search(const QString& needle) const
{
    std::vector<SearchHit> hits;
    if (needle.isEmpty())
        return hits;
    fz_stext_page* stext = _state->structured_text();
    fz_context* ctx = _state->document->ctx;
    const QByteArray encoded = needle.toUtf8();
    const char* text = encoded.constData();
    // MuPDF fills at most `capacity` quads; ask again with more room until the answer fits.
    int capacity = 256;
    std::vector<fz_quad> quads;
    std::vector<int> marks;
    int count = 0;
    for (;;) {
        quads.assign(static_cast<size_t>(capacity), fz_quad{});
        marks.assign(static_cast<size_t>(capacity), 0);
        detail::CaughtError error;
        count = search_stext(ctx, stext, text, marks.data(), quads.data(), capacity, error);
        if (error.failed)
            error.raise(PdfErrorKind::Failed);
        if (count < capacity || capacity >= (1 << 20))
            break;
        capacity *= 4;
    }
    for (int i = 0; i < count; ++i) {
        if (hits.empty() || marks[static_cast<size_t>(i)] != 0)
            hits.emplace_back();
        hits.back().quads.push_back(to_quad(quads[static_cast<size_t>(i)]));
    }
    return hits;
}

std::vector<PageImage> PdfPage::images() const
{
    return collect_page_images(false);
}

std::vector<ReducedImage> PdfPage::reduced_images() const
{
    const std::map<std::pair<int, int>, detail::KeptImage>& record = _state->document->reduced_images;
    std::vector<ReducedImage> reduced;
    if (record.empty())
        return reduced;
    std::set<std::pair<int, int>> listed;
    const auto list = [&](const detail::KeptImage& kept) {
        if (listed.insert({kept.xref, kept.inline_number}).second)
            reduced.push_back(ReducedImage{kept.xref, QSize(kept.width, kept.height),
                                           QSize(kept.kept_width, kept.kept_height), 0, kept.inline_number > 0});
    };
    for (const PageImage& image : collect_page_images(true)) {
        const auto found = record.find({image.xref, 0});
        if (found != record.end())
            list(found->second);
    }
    // Inline images of the page's contents and of its forms, also when another page sharing
    // them was the one whose check reduced them.
    for (const int holder : content_streams_of(_state->document->ctx, _state->document->doc, _state->page))
        for (auto found = record.lower_bound({holder, 1}); found != record.end() && found->first.first == holder;
             ++found)
            list(found->second);
    for (const detail::KeptImage& kept : _state->kept_images)
        list(kept);
    if (reduced.empty())
        return reduced;
    // Where the page draws each one: the image blocks of its text of the kept size. The kept
    // samples' area over the block's area gives a resolution that turning the image leaves alone.
    std::optional<TextPage> structure;
    try {
        structure = text_page();
    } catch (const PdfError&) {
    }
    for (ReducedImage& entry : reduced) {
        if (!structure || entry.kept.isEmpty())
            continue;
        for (const TextBlock& block : structure->blocks) {
            const double area = block.bbox.width() * block.bbox.height();
            if (block.type != BlockType::Image || block.image_width != entry.kept.width()
                || block.image_height != entry.kept.height() || !(area > 0))
                continue;
            const double dpi = 72.0 * std::sqrt(double(entry.kept.width()) * entry.kept.height() / area);
            entry.dpi = entry.dpi > 0 ? std::min(entry.dpi, dpi) : dpi;
        }
    }
    return reduced;
}

bool PdfPage::is_recognised_scan() const
{
    fz_context* ctx = _state->document->ctx;
    fz_page* page = _state->page;
    bool glyphless = false;
    detail::CaughtError error;
    fz_var(glyphless);
    // The fonts are looked at first: they rule out every other page without running it.
    fz_try(ctx)
    {
        pdf_page* loaded = pdf_page_from_fz_page(ctx, page);
        glyphless = loaded != nullptr && detail::fonts_are_glyphless(ctx, loaded->obj);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed || !glyphless)
        return false;
    std::optional<PageBudget> budget;
    try {
        _state->refuse_unexamined();
        budget.emplace(std::function<bool()>{}, detail::memory_budget_of(ctx), _state->document->account, _state->index,
                       PageRun{}, _state->document->time_limit, _state->whole_time);
    } catch (const PdfError&) {
        return false;
    }
    fz_cookie* cookie = budget->cookie();
    fz_device* device = nullptr;
    bool found = false;
    fz_var(device);
    fz_var(found);
    fz_try(ctx)
    {
        device = detail::new_scan_layer_device(ctx, page);
        fz_run_page_contents(ctx, page, device, fz_identity, cookie);
        fz_close_device(ctx, device);
        found = detail::scan_layer_found(device);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    return !budget->finish() && !error.failed && found;
}

std::vector<PageImage> PdfPage::collect_page_images(bool with_left_out) const
{
    fz_context* ctx = _state->document->ctx;
    fz_page* page = _state->page;
    pdf_document* doc = _state->document->doc;
    RawImageList list{nullptr, 0, 0};
    detail::VisitedObjects* visited = nullptr;
    detail::CaughtError error;
    fz_var(visited);
    fz_try(ctx)
    {
        pdf_page* loaded = pdf_page_from_fz_page(ctx, page);
        if (loaded != nullptr) {
            visited = detail::new_visited(ctx, doc);
            pdf_obj* resources = pdf_dict_get_inheritable(ctx, loaded->obj, PDF_NAME(Resources));
            collect_images(ctx, resources, &list, visited, 0, with_left_out);
        }
    }
    fz_always(ctx)
    {
        detail::drop_visited(ctx, visited);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    std::vector<PageImage> images;
    if (!error.failed) {
        for (int i = 0; i < list.count; ++i) {
            const RawImage& raw = list.items[i];
            PageImage image;
            image.xref = raw.xref;
            image.width = raw.width;
            image.height = raw.height;
            image.bits_per_component = raw.bpc;
            image.colorspace = QString::fromUtf8(raw.colorspace);
            image.name = QString::fromUtf8(raw.name);
            image.filter = QString::fromUtf8(raw.filter);
            images.push_back(std::move(image));
        }
    }
    fz_free(ctx, list.items);
    if (error.failed)
        error.raise(PdfErrorKind::Damaged);
    return images;
}

} // namespace velmoran::pdf
