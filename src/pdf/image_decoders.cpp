#include "pdf/mupdf_support.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velmoran::pdf::detail {

namespace {

// Big-endian fields of an image header; -1 at the end of the data.
qint64 read_field(fz_context* ctx, fz_stream* stm, int bytes)
{
    qint64 value = 0;
    for (int i = 0; i < bytes; ++i) {
        const int c = fz_read_byte(ctx, stm);
        if (c == EOF)
            return -1;
        value = (value << 8) | c;
    }
    return value;
}

qint64 ceil_div(qint64 a, qint64 b)
{
    return (a + b - 1) / b;
}

// A JPEG decoder keeps a few rows at a time, unless the image comes in several scans (progressive,
// or components sent one scan each): then libjpeg holds every coefficient of the image, two bytes
// a sample, until the last scan is in. A few bytes of file can declare a frame of 65535 x 65535.
qint64 multi_scan_jpeg_bytes(fz_context* ctx, fz_stream* stm)
{
    if (read_field(ctx, stm, 2) != 0xFFD8)
        return 0;
    qint64 whole_image = 0;
    int components = 0;
    bool progressive = false;
    for (int segment = 0; segment < 4096; ++segment) {
        int c = fz_read_byte(ctx, stm);
        while (c != EOF && c != 0xFF)
            c = fz_read_byte(ctx, stm);
        while (c == 0xFF)
            c = fz_read_byte(ctx, stm);
        if (c == EOF || c == 0xD9)
            return 0;
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD8))
            continue;
        const qint64 length = read_field(ctx, stm, 2);
        if (length < 2)
            return 0;
        const bool frame = c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC;
        if (frame && components == 0) {
            progressive = c == 0xC2 || c == 0xC6 || c == 0xCA || c == 0xCE;
            read_field(ctx, stm, 1); // sample precision
            const qint64 height = read_field(ctx, stm, 2);
            const qint64 width = read_field(ctx, stm, 2);
            components = static_cast<int>(read_field(ctx, stm, 1));
            if (height <= 0 || width <= 0 || components <= 0)
                return 0;
            int sampling[256][2];
            int max_h = 1, max_v = 1;
            for (int i = 0; i < components; ++i) {
                read_field(ctx, stm, 1);
                const qint64 factors = read_field(ctx, stm, 1);
                read_field(ctx, stm, 1);
                if (factors < 0)
                    return 0;
                sampling[i][0] = std::max(1, int(factors >> 4));
                sampling[i][1] = std::max(1, int(factors & 15));
                max_h = std::max(max_h, sampling[i][0]);
                max_v = std::max(max_v, sampling[i][1]);
            }
            for (int i = 0; i < components; ++i) {
                const qint64 blocks = ceil_div(ceil_div(width * sampling[i][0], max_h), 8)
                                      * ceil_div(ceil_div(height * sampling[i][1], max_v), 8);
                whole_image += blocks * 64 * 2;
            }
            if (progressive)
                return whole_image;
            fz_skip(ctx, stm, static_cast<size_t>(std::max<qint64>(0, length - 8 - 3 * components)));
            continue;
        }
        if (c == 0xDA) {
            // The first scan of a sequential image: all components at once, or one by one.
            const qint64 in_scan = read_field(ctx, stm, 1);
            return components > 0 && in_scan >= 0 && in_scan < components ? whole_image : 0;
        }
        fz_skip(ctx, stm, static_cast<size_t>(length - 2));
    }
    return 0;
}

// OpenJPEG decodes a JPEG 2000 image whole, at full resolution, holding every sample as a 32-bit
// integer: four bytes a sample of the size the codestream's SIZ segment declares.
qint64 codestream_decoder_bytes(fz_context* ctx, fz_stream* stm)
{
    if (read_field(ctx, stm, 2) != 0xFF51)
        return 0;
    read_field(ctx, stm, 2); // Lsiz
    read_field(ctx, stm, 2); // Rsiz
    const qint64 width = read_field(ctx, stm, 4);
    const qint64 height = read_field(ctx, stm, 4);
    const qint64 x_offset = read_field(ctx, stm, 4);
    const qint64 y_offset = read_field(ctx, stm, 4);
    fz_skip(ctx, stm, 16); // tile size and tile offset
    const qint64 components = read_field(ctx, stm, 2);
    if (width <= x_offset || height <= y_offset || x_offset < 0 || y_offset < 0 || components <= 0)
        return 0;
    qint64 samples = 0;
    for (qint64 i = 0; i < components; ++i) {
        read_field(ctx, stm, 1); // precision
        const qint64 dx = read_field(ctx, stm, 1);
        const qint64 dy = read_field(ctx, stm, 1);
        if (dx <= 0 || dy <= 0)
            return 0;
        samples += (ceil_div(width, dx) - ceil_div(x_offset, dx)) * (ceil_div(height, dy) - ceil_div(y_offset, dy));
    }
    return samples * 4;
}

// A raw codestream, or a JP2 file whose codestream box is found by stepping over the boxes before it.
qint64 jpx_decoder_bytes(fz_context* ctx, fz_stream* stm)
{
    const qint64 first = read_field(ctx, stm, 2);
    if (first == 0xFF4F)
        return codestream_decoder_bytes(ctx, stm);
    if (first != 0)
        return 0;
    qint64 length = (first << 16) | read_field(ctx, stm, 2);
    for (int box = 0; box < 1024; ++box) {
        const qint64 type = read_field(ctx, stm, 4);
        if (length < 0 || type < 0)
            return 0;
        qint64 header = 8;
        if (length == 1) {
            length = read_field(ctx, stm, 8);
            header = 16;
        }
        if (type == 0x6A703263) // 'jp2c'
            return read_field(ctx, stm, 2) == 0xFF4F ? codestream_decoder_bytes(ctx, stm) : 0;
        if (length < header)
            return 0;
        fz_skip(ctx, stm, static_cast<size_t>(length - header));
        length = read_field(ctx, stm, 4);
    }
    return 0;
}

bool is_filter(fz_context* ctx, pdf_obj* filter, pdf_obj* name, pdf_obj* abbreviation = nullptr)
{
    return pdf_name_eq(ctx, filter, name) || (abbreviation != nullptr && pdf_name_eq(ctx, filter, abbreviation));
}

enum class Codec { OTHER, JPEG, JPX };

// The decoder of the image stream's last filter.
Codec codec_of(fz_context* ctx, pdf_obj* image)
{
    if (!pdf_is_stream(ctx, image))
        return Codec::OTHER;
    pdf_obj* filter = pdf_dict_get(ctx, image, PDF_NAME(Filter));
    pdf_obj* last = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1) : filter;
    if (is_filter(ctx, last, PDF_NAME(DCTDecode), PDF_NAME(DCT)))
        return Codec::JPEG;
    return is_filter(ctx, last, PDF_NAME(JPXDecode)) ? Codec::JPX : Codec::OTHER;
}

// The image stream as its decoder reads it: a JPEG 2000 stream passes MuPDF's filters undecoded,
// a JPEG one has the filters in front of the DCT removed. `compressed` may be set to a buffer the
// caller drops after the stream.
fz_stream* open_encoded_image(fz_context* ctx, pdf_document* doc, pdf_obj* image, bool jpx,
                              fz_compressed_buffer** compressed)
{
    if (jpx)
        return pdf_open_stream(ctx, image);
    pdf_obj* filter = pdf_dict_get(ctx, image, PDF_NAME(Filter));
    if (!pdf_is_array(ctx, filter) || pdf_array_len(ctx, filter) <= 1)
        return pdf_open_raw_stream(ctx, image);
    *compressed = pdf_load_compressed_stream(ctx, doc, pdf_to_num(ctx, image), 0);
    return fz_open_buffer(ctx, (*compressed)->buffer);
}

// What decoding the image stream would hold outside the context's allocator: only JPEG and JPEG
// 2000 images are decoded by libraries that allocate on their own. 0 for other images and for a
// header that cannot be read (the decoder then fails on it too, early).
qint64 decoder_bytes(fz_context* ctx, pdf_document* doc, pdf_obj* image)
{
    const Codec codec = codec_of(ctx, image);
    if (codec == Codec::OTHER)
        return 0;
    const bool jpx = codec == Codec::JPX;
    fz_stream* stm = nullptr;
    fz_compressed_buffer* compressed = nullptr;
    qint64 bytes = 0;
    fz_var(stm);
    fz_var(compressed);
    fz_var(bytes);
    fz_try(ctx)
    {
        stm = open_encoded_image(ctx, doc, image, jpx, &compressed);
        bytes = jpx ? jpx_decoder_bytes(ctx, stm) : multi_scan_jpeg_bytes(ctx, stm);
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, stm);
        fz_drop_compressed_buffer(ctx, compressed);
    }
    fz_catch(ctx)
    {
        bytes = 0;
    }
    return bytes;
}

// A content stream the page's drawing reaches, and the resources its names are looked up in.
struct DrawnStream {
    pdf_obj* stream;
    pdf_obj* resources;
};

struct StreamStack {
    DrawnStream* items;
    int count;
    int capacity;
};

void push_stream(fz_context* ctx, StreamStack* stack, pdf_obj* stream, pdf_obj* resources)
{
    if (stack->count == stack->capacity) {
        const int capacity = stack->capacity == 0 ? 32 : stack->capacity * 2;
        stack->items = static_cast<DrawnStream*>(fz_realloc(ctx, stack->items, sizeof(DrawnStream) * capacity));
        stack->capacity = capacity;
    }
    stack->items[stack->count++] = DrawnStream{stream, resources};
}

// What the walk over one page's drawing carries.
struct PageWalk {
    pdf_document* doc;
    VisitedObjects* walked;
    StreamStack* stack;
    qint64 allowance;
    RefusedImages* refused;
    // Resources dictionaries every entry of which was taken as reached; made when first needed.
    VisitedObjects* taken_whole;
};

// reduce_oversized_image over the image's data, which counts against the allowance; false when
// the data cannot be read.
bool reduce(fz_context* ctx, pdf_document* doc, pdf_obj* image, qint64 allowance, KeptImage* kept)
{
    const bool jpx = codec_of(ctx, image) == Codec::JPX;
    fz_stream* stm = nullptr;
    fz_compressed_buffer* compressed = nullptr;
    fz_buffer* encoded = nullptr;
    bool reduced = false;
    fz_var(stm);
    fz_var(compressed);
    fz_var(encoded);
    fz_var(reduced);
    fz_try(ctx)
    {
        stm = open_encoded_image(ctx, doc, image, jpx, &compressed);
        encoded = fz_read_all(ctx, stm, 0);
        unsigned char* data = nullptr;
        const size_t size = fz_buffer_storage(ctx, encoded, &data);
        reduced = reduce_oversized_image(ctx, doc, image, jpx, data, size, allowance - qint64(size), kept);
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, encoded);
        fz_drop_stream(ctx, stm);
        fz_drop_compressed_buffer(ctx, compressed);
    }
    fz_catch(ctx)
    {
        reduced = false;
    }
    return reduced;
}

void check_image(fz_context* ctx, pdf_document* doc, pdf_obj* image, qint64 allowance, RefusedImages* refused)
{
    const qint64 own = decoder_bytes(ctx, doc, image);
    // A mask is decoded with its image.
    const qint64 masks = decoder_bytes(ctx, doc, pdf_dict_get(ctx, image, PDF_NAME(SMask)))
                         + decoder_bytes(ctx, doc, pdf_dict_get(ctx, image, PDF_NAME(Mask)));
    const qint64 bytes = own + masks;
    if (bytes <= allowance)
        return;
    reserve_kept_images(ctx, refused, 1);
    KeptImage kept{pdf_to_num(ctx, image), pdf_dict_get_int(ctx, image, PDF_NAME(Width)),
                   pdf_dict_get_int(ctx, image, PDF_NAME(Height)), 0, 0};
    // Drawn from fewer samples when a decoding at a lower resolution fits (its masks must fit whole).
    if (own > 0 && masks == 0 && reduce(ctx, doc, image, allowance, &kept)) {
        ++refused->reduced;
    } else {
        // MuPDF passes over an XObject of a kind it does not know: the image is not drawn, and the
        // rest of the page is.
        pdf_dict_put_name(ctx, image, PDF_NAME(Subtype), LEFT_OUT_IMAGE);
        if (refused->count++ == 0) {
            refused->first_xref = kept.xref;
            refused->first_bytes = bytes;
        }
    }
    refused->kept[refused->kept_count++] = kept;
}

// The categories of resources through which a stream's names reach what the look is about.
pdf_obj* const* drawn_categories()
{
    static pdf_obj* const categories[] = {PDF_NAME(XObject), PDF_NAME(Pattern), PDF_NAME(Font), PDF_NAME(ExtGState)};
    return categories;
}
constexpr int DRAWN_CATEGORIES = 4;

int compare_keys(const void* a, const void* b)
{
    return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

bool is_type3(fz_context* ctx, pdf_obj* font)
{
    return pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3));
}

// The font a graphics state sets (its /Font is the font and a size): the content drawing with the
// state shows text in it without ever naming it.
pdf_obj* font_of_state(fz_context* ctx, pdf_obj* state)
{
    return pdf_array_get(ctx, pdf_dict_get(ctx, state, PDF_NAME(Font)), 0);
}

pdf_obj* soft_mask_group(fz_context* ctx, pdf_obj* state)
{
    return pdf_dict_get(ctx, pdf_dict_get(ctx, state, PDF_NAME(SMask)), PDF_NAME(G));
}

// Whether an entry of the category can lead the look anywhere: most pages' fonts are not Type 3
// and their graphics states set no such font and no soft mask, and a page naming none of the
// others is read for no names at all.
bool leads_anywhere(fz_context* ctx, pdf_obj* category, pdf_obj* entry)
{
    if (pdf_name_eq(ctx, category, PDF_NAME(Font)))
        return is_type3(ctx, entry);
    if (pdf_name_eq(ctx, category, PDF_NAME(ExtGState)))
        return pdf_is_stream(ctx, soft_mask_group(ctx, entry)) || is_type3(ctx, font_of_state(ctx, entry));
    return true;
}

// The keys of the resources' entries that can lead the look anywhere, sorted, none marked.
void list_names(fz_context* ctx, pdf_obj* resources, ResourceNames* names)
{
    int total = 0;
    for (int c = 0; c < DRAWN_CATEGORIES; ++c)
        total += pdf_dict_len(ctx, pdf_dict_get(ctx, resources, drawn_categories()[c]));
    if (total == 0)
        return;
    names->keys = static_cast<const char**>(fz_malloc(ctx, sizeof(const char*) * size_t(total)));
    for (int c = 0; c < DRAWN_CATEGORIES; ++c) {
        pdf_obj* category = pdf_dict_get(ctx, resources, drawn_categories()[c]);
        const int count = pdf_dict_len(ctx, category);
        for (int i = 0; i < count; ++i)
            if (leads_anywhere(ctx, drawn_categories()[c], pdf_dict_get_val(ctx, category, i)))
                names->keys[names->count++] = pdf_to_name(ctx, pdf_dict_get_key(ctx, category, i));
    }
    if (names->count == 0)
        return;
    std::qsort(names->keys, size_t(names->count), sizeof(const char*), compare_keys);
    names->used = static_cast<unsigned char*>(fz_calloc(ctx, size_t(names->count), 1));
}

bool marked(const ResourceNames* names, const char* key)
{
    if (names->all)
        return true;
    const void* found = std::bsearch(&key, names->keys, size_t(names->count), sizeof(const char*), compare_keys);
    return found != nullptr && names->used[static_cast<const char* const*>(found) - names->keys] != 0;
}

void take_whole(fz_context* ctx, PageWalk* walk, pdf_obj* resources);

// A stream drawn with the resources of what draws it, and so reached with whichever resources
// draw it: one looked at before, through other resources, has its names looked up in these too.
// `whole`: every entry of `resources` is being reached already.
void reach_stream(fz_context* ctx, PageWalk* walk, pdf_obj* object, pdf_obj* stream, pdf_obj* resources, bool whole)
{
    pdf_obj* own = pdf_dict_get(ctx, stream, PDF_NAME(Resources));
    if (!seen_before(ctx, walk->walked, object))
        push_stream(ctx, walk->stack, stream, pdf_is_dict(ctx, own) ? own : resources);
    else if (!pdf_is_dict(ctx, own) && !whole)
        take_whole(ctx, walk, resources);
}

// The glyphs of a Type 3 font shown with `resources`: they draw with the font's resources, or
// without those with the resources the font was first shown with.
void reach_type3_glyphs(fz_context* ctx, PageWalk* walk, pdf_obj* font, pdf_obj* resources, bool whole)
{
    if (!is_type3(ctx, font))
        return;
    pdf_obj* glyph_resources = pdf_dict_get(ctx, font, PDF_NAME(Resources));
    const bool own = pdf_is_dict(ctx, glyph_resources);
    if (seen_before(ctx, walk->walked, font)) {
        if (!own && !whole)
            take_whole(ctx, walk, resources);
        return;
    }
    pdf_obj* glyphs = pdf_dict_get(ctx, font, PDF_NAME(CharProcs));
    for (int k = 0; k < pdf_dict_len(ctx, glyphs); ++k) {
        pdf_obj* glyph = pdf_dict_get_val(ctx, glyphs, k);
        if (pdf_is_stream(ctx, glyph) && !seen_before(ctx, walk->walked, glyph))
            push_stream(ctx, walk->stack, glyph, own ? glyph_resources : resources);
    }
}

// The entries of `resources` that `names` marks, or every entry with `names` null: an image is
// checked, a stream that draws is put on the walk's stack.
void reach_entries(fz_context* ctx, PageWalk* walk, pdf_obj* resources, const ResourceNames* names)
{
    const auto reached = [&](pdf_obj* category, int i) {
        return names == nullptr || marked(names, pdf_to_name(ctx, pdf_dict_get_key(ctx, category, i)));
    };
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    for (int i = 0; i < pdf_dict_len(ctx, xobjects); ++i) {
        if (!reached(xobjects, i))
            continue;
        pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
        const DrawnAs kind = drawn_as(ctx, xobject);
        if (kind == DrawnAs::Image) {
            if (!seen_before(ctx, walk->walked, xobject))
                check_image(ctx, walk->doc, xobject, walk->allowance, walk->refused);
        } else if (kind == DrawnAs::Form) {
            reach_stream(ctx, walk, xobject, xobject, resources, names == nullptr);
        }
    }
    // Tiling patterns, Type 3 glyphs and soft masks draw with resources of their own.
    pdf_obj* patterns = pdf_dict_get(ctx, resources, PDF_NAME(Pattern));
    for (int i = 0; i < pdf_dict_len(ctx, patterns); ++i) {
        pdf_obj* pattern = pdf_dict_get_val(ctx, patterns, i);
        if (reached(patterns, i) && pdf_is_stream(ctx, pattern))
            reach_stream(ctx, walk, pattern, pattern, resources, names == nullptr);
    }
    pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    for (int i = 0; i < pdf_dict_len(ctx, fonts); ++i)
        if (reached(fonts, i))
            reach_type3_glyphs(ctx, walk, pdf_dict_get_val(ctx, fonts, i), resources, names == nullptr);
    // A graphics state's soft mask draws its group, and the font it sets draws its glyphs.
    pdf_obj* states = pdf_dict_get(ctx, resources, PDF_NAME(ExtGState));
    for (int i = 0; i < pdf_dict_len(ctx, states); ++i) {
        if (!reached(states, i))
            continue;
        pdf_obj* state = pdf_dict_get_val(ctx, states, i);
        pdf_obj* group = soft_mask_group(ctx, state);
        if (pdf_is_stream(ctx, group))
            reach_stream(ctx, walk, group, group, resources, names == nullptr);
        reach_type3_glyphs(ctx, walk, font_of_state(ctx, state), resources, names == nullptr);
    }
}

// Every entry of `resources` counts as reached, once for the page's walk: a stream looked at
// before drew here with these resources, and the names it holds were read against others.
void take_whole(fz_context* ctx, PageWalk* walk, pdf_obj* resources)
{
    if (!pdf_is_dict(ctx, resources))
        return;
    if (walk->taken_whole == nullptr)
        walk->taken_whole = new_visited(ctx, walk->doc);
    if (pdf_is_indirect(ctx, resources) && seen_before(ctx, walk->taken_whole, resources))
        return;
    reach_entries(ctx, walk, resources, nullptr);
}

// Looks at the inline images of a stream the page draws (or, with `names_only`, only at the
// names of one looked at before) and reaches what its names take from its resources.
void walk_stream(fz_context* ctx, PageWalk* walk, pdf_obj* stream, pdf_obj* resources, bool names_only)
{
    ResourceNames names;
    fz_var(names);
    fz_try(ctx)
    {
        if (pdf_is_dict(ctx, resources))
            list_names(ctx, resources, &names);
        if (names_only)
            note_names_drawn(ctx, walk->doc, stream, walk->refused, &names);
        else
            bound_inline_images(ctx, walk->doc, stream, resources, walk->allowance, walk->refused, &names);
        if (names.count > 0)
            reach_entries(ctx, walk, resources, &names);
    }
    fz_always(ctx)
    {
        fz_free(ctx, names.keys);
        fz_free(ctx, names.used);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

// Annotations' appearances are drawn with the page: each appearance stream is reached.
void reach_appearances(fz_context* ctx, PageWalk* walk, pdf_obj* page, pdf_obj* page_resources)
{
    pdf_obj* annotations = pdf_dict_get(ctx, page, PDF_NAME(Annots));
    const int count = pdf_array_len(ctx, annotations);
    for (int i = 0; i < count; ++i) {
        pdf_obj* annotation = pdf_array_get(ctx, annotations, i);
        if (seen_before(ctx, walk->walked, annotation))
            continue;
        pdf_obj* appearance = pdf_dict_get(ctx, annotation, PDF_NAME(AP));
        pdf_obj* kinds[] = {PDF_NAME(N), PDF_NAME(R), PDF_NAME(D)};
        for (pdf_obj* kind : kinds) {
            pdf_obj* entry = pdf_dict_get(ctx, appearance, kind);
            if (pdf_is_stream(ctx, entry)) {
                reach_stream(ctx, walk, entry, entry, page_resources, false);
                continue;
            }
            for (int k = 0; k < pdf_dict_len(ctx, entry); ++k) {
                pdf_obj* state = pdf_dict_get_val(ctx, entry, k);
                if (pdf_is_stream(ctx, state))
                    reach_stream(ctx, walk, state, state, page_resources, false);
            }
        }
    }
}

} // namespace

qint64 jpeg_decoder_bytes(fz_context* ctx, fz_stream* stm)
{
    return multi_scan_jpeg_bytes(ctx, stm);
}

void reserve_kept_images(fz_context* ctx, RefusedImages* refused, int more)
{
    while (refused->kept_capacity - refused->kept_count < more) {
        const int capacity = refused->kept_capacity == 0 ? 8 : refused->kept_capacity * 2;
        refused->kept = static_cast<KeptImage*>(fz_realloc(ctx, refused->kept, sizeof(KeptImage) * capacity));
        refused->kept_capacity = capacity;
    }
}

bool refuse_oversized_images(fz_context* ctx, pdf_document* doc, pdf_obj* page, VisitedObjects* walked,
                             VisitedObjects* contents_walked, RefusedImages* refused)
{
    const MemoryBudget* budget = memory_budget_of(ctx);
    StreamStack stack{nullptr, 0, 0};
    PageWalk walk{doc, walked, &stack, budget->limit - budget->live.load(), refused, nullptr};
    bool walked_all = true;
    fz_var(stack);
    fz_var(walk);
    fz_var(walked_all);
    fz_try(ctx)
    {
        // The page's contents: an array written into the page's own dictionary is the page's
        // alone, one in an object of its own may be shared like a single stream. Shared content
        // may draw with other resources here than on the page that looked at it.
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        pdf_obj* page_resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
        const bool own = pdf_is_array(ctx, contents) && !pdf_is_indirect(ctx, contents);
        walk_stream(ctx, &walk, contents, page_resources, seen_before(ctx, contents_walked, own ? page : contents));
        reach_appearances(ctx, &walk, page, page_resources);
        while (stack.count > 0) {
            const DrawnStream next = stack.items[--stack.count];
            walk_stream(ctx, &walk, next.stream, next.resources, false);
        }
    }
    fz_always(ctx)
    {
        fz_free(ctx, stack.items);
        drop_visited(ctx, walk.taken_whole);
    }
    fz_catch(ctx)
    {
        walked_all = false;
    }
    return walked_all;
}

} // namespace velmoran::pdf::detail
