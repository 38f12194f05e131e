#include "pdf/mupdf_support.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>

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

struct ObjectStack {
    pdf_obj** items;
    int count;
    int capacity;
};

void push_object(fz_context* ctx, ObjectStack* stack, pdf_obj* obj)
{
    if (obj == nullptr)
        return;
    if (stack->count == stack->capacity) {
        const int capacity = stack->capacity == 0 ? 32 : stack->capacity * 2;
        stack->items = static_cast<pdf_obj**>(fz_realloc(ctx, stack->items, sizeof(pdf_obj*) * capacity));
        stack->capacity = capacity;
    }
    stack->items[stack->count++] = obj;
}

void bound_inline_images_of(fz_context* ctx, pdf_document* doc, pdf_obj* stream, pdf_obj* outer_resources,
                            qint64 allowance, RefusedImages* refused);

// The resources of every form an annotation's appearance draws; the inline images the forms draw.
void push_appearances(fz_context* ctx, pdf_document* doc, ObjectStack* stack, pdf_obj* page, pdf_obj* page_resources,
                      VisitedObjects* walked, qint64 allowance, RefusedImages* refused)
{
    pdf_obj* annotations = pdf_dict_get(ctx, page, PDF_NAME(Annots));
    const int count = pdf_array_len(ctx, annotations);
    for (int i = 0; i < count; ++i) {
        pdf_obj* annotation = pdf_array_get(ctx, annotations, i);
        if (seen_before(ctx, walked, annotation))
            continue;
        pdf_obj* appearance = pdf_dict_get(ctx, annotation, PDF_NAME(AP));
        pdf_obj* kinds[] = {PDF_NAME(N), PDF_NAME(R), PDF_NAME(D)};
        for (pdf_obj* kind : kinds) {
            pdf_obj* entry = pdf_dict_get(ctx, appearance, kind);
            if (pdf_is_stream(ctx, entry)) {
                if (!seen_before(ctx, walked, entry)) {
                    bound_inline_images_of(ctx, doc, entry, page_resources, allowance, refused);
                    push_object(ctx, stack, pdf_dict_get(ctx, entry, PDF_NAME(Resources)));
                }
                continue;
            }
            for (int k = 0; k < pdf_dict_len(ctx, entry); ++k) {
                pdf_obj* state = pdf_dict_get_val(ctx, entry, k);
                if (pdf_is_stream(ctx, state) && !seen_before(ctx, walked, state)) {
                    bound_inline_images_of(ctx, doc, state, page_resources, allowance, refused);
                    push_object(ctx, stack, pdf_dict_get(ctx, state, PDF_NAME(Resources)));
                }
            }
        }
    }
}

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

// Each entry of the resources' category `key` (XObject, Font, ...) that was not looked at before.
template <typename Visit>
void for_each_new_entry(fz_context* ctx, VisitedObjects* walked, pdf_obj* resources, pdf_obj* key, const Visit& visit)
{
    pdf_obj* category = pdf_dict_get(ctx, resources, key);
    const int count = seen_before(ctx, walked, category) ? 0 : pdf_dict_len(ctx, category);
    for (int i = 0; i < count; ++i) {
        pdf_obj* entry = pdf_dict_get_val(ctx, category, i);
        if (!seen_before(ctx, walked, entry))
            visit(entry);
    }
}

// The inline images of a content stream that draws with its own resources, or with those of
// what draws it when it has none, as MuPDF runs it.
void bound_inline_images_of(fz_context* ctx, pdf_document* doc, pdf_obj* stream, pdf_obj* outer_resources,
                            qint64 allowance, RefusedImages* refused)
{
    pdf_obj* own = pdf_dict_get(ctx, stream, PDF_NAME(Resources));
    if (pdf_is_stream(ctx, stream))
        bound_inline_images(ctx, doc, stream, pdf_is_dict(ctx, own) ? own : outer_resources, allowance, refused);
}

void walk_resources(fz_context* ctx, pdf_document* doc, pdf_obj* page, VisitedObjects* walked, ObjectStack* stack,
                    qint64 allowance, RefusedImages* refused)
{
    pdf_obj* page_resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    push_object(ctx, stack, page_resources);
    push_appearances(ctx, doc, stack, page, page_resources, walked, allowance, refused);
    while (stack->count > 0) {
        pdf_obj* resources = stack->items[--stack->count];
        if (!pdf_is_dict(ctx, resources) || seen_before(ctx, walked, resources))
            continue;
        for_each_new_entry(ctx, walked, resources, PDF_NAME(XObject), [&](pdf_obj* xobject) {
            const DrawnAs kind = drawn_as(ctx, xobject);
            if (kind == DrawnAs::Image) {
                check_image(ctx, doc, xobject, allowance, refused);
            } else if (kind == DrawnAs::Form) {
                bound_inline_images_of(ctx, doc, xobject, resources, allowance, refused);
                push_object(ctx, stack, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)));
            }
        });
        // Tiling patterns, Type 3 glyphs and soft masks draw with resources of their own.
        for_each_new_entry(ctx, walked, resources, PDF_NAME(Pattern), [&](pdf_obj* pattern) {
            bound_inline_images_of(ctx, doc, pattern, resources, allowance, refused);
            push_object(ctx, stack, pdf_dict_get(ctx, pattern, PDF_NAME(Resources)));
        });
        for_each_new_entry(ctx, walked, resources, PDF_NAME(Font), [&](pdf_obj* font) {
            if (!pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3)))
                return;
            pdf_obj* glyph_resources = pdf_dict_get(ctx, font, PDF_NAME(Resources));
            if (!pdf_is_dict(ctx, glyph_resources))
                glyph_resources = resources;
            pdf_obj* glyphs = pdf_dict_get(ctx, font, PDF_NAME(CharProcs));
            const int count = seen_before(ctx, walked, glyphs) ? 0 : pdf_dict_len(ctx, glyphs);
            for (int i = 0; i < count; ++i) {
                pdf_obj* glyph = pdf_dict_get_val(ctx, glyphs, i);
                if (!seen_before(ctx, walked, glyph))
                    bound_inline_images_of(ctx, doc, glyph, glyph_resources, allowance, refused);
            }
            push_object(ctx, stack, pdf_dict_get(ctx, font, PDF_NAME(Resources)));
        });
        for_each_new_entry(ctx, walked, resources, PDF_NAME(ExtGState), [&](pdf_obj* state) {
            pdf_obj* group = pdf_dict_get(ctx, pdf_dict_get(ctx, state, PDF_NAME(SMask)), PDF_NAME(G));
            if (!seen_before(ctx, walked, group)) {
                bound_inline_images_of(ctx, doc, group, resources, allowance, refused);
                push_object(ctx, stack, pdf_dict_get(ctx, group, PDF_NAME(Resources)));
            }
        });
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
    const qint64 allowance = budget->limit - budget->live.load();
    ObjectStack stack{nullptr, 0, 0};
    bool walked_all = true;
    fz_var(stack);
    fz_var(walked_all);
    fz_try(ctx)
    {
        // The page's contents: an array written into the page's own dictionary is the page's
        // alone, one in an object of its own may be shared like a single stream.
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        const bool own = pdf_is_array(ctx, contents) && !pdf_is_indirect(ctx, contents);
        if (!seen_before(ctx, contents_walked, own ? page : contents))
            bound_inline_images(ctx, doc, contents, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)),
                                allowance, refused);
        walk_resources(ctx, doc, page, walked, &stack, allowance, refused);
    }
    fz_always(ctx)
    {
        fz_free(ctx, stack.items);
    }
    fz_catch(ctx)
    {
        walked_all = false;
    }
    return walked_all;
}

} // namespace velmoran::pdf::detail
