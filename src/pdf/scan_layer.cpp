/*
 * Watches a page being run through a MuPDF device and decides whether it is a bare scan: one
 * opaque image over nearly the whole page, with no text but words in the glyphless font.
 * new_scan_layer_device installs callbacks that record what they see in ScanLayerDevice, and
 * scan_layer_found reads the result, so it has meaning only after the page has been run through
 * the device. fonts_are_glyphless is a separate test that looks at the page's font resources
 * without running it.
 */
#include "pdf/mupdf_support.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstring>

namespace velmoran::pdf::detail {

namespace {

// The font Tesseract writes its invisible words in: it has no glyphs to draw, so nothing else
// uses it. A subset prefix ("ABCDEF+") is allowed.
bool is_glyphless_name(const char* name)
{
    if (name == nullptr)
        return false;
    static constexpr char NAME[] = "GlyphLessFont";
    const size_t length = std::strlen(name);
    const size_t wanted = sizeof(NAME) - 1;
    // The length is compared first, so a shorter name never reaches the index below, where the
    // subtraction would wrap around.
    if (length == wanted)
        return std::strcmp(name, NAME) == 0;
    // "ABCDEF+GlyphLessFont" has 20 characters and the wanted name 13, so the plus sign is looked
    // for at index 6. The prefix itself may have any length.
    return length > wanted && name[length - wanted - 1] == '+' && std::strcmp(name + length - wanted, NAME) == 0;
}

struct ScanLayerDevice {
    // Must stay the first member: MuPDF hands the callbacks a pointer to this base, and layer()
    // casts it back to the whole struct.
    fz_device base;
    fz_rect page_area;
    int images = 0;
    bool covering = false;
    bool other = false;
};

ScanLayerDevice* layer(fz_device* dev)
{
    return reinterpret_cast<ScanLayerDevice*>(dev);
}

void fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, float alpha, fz_color_params)
{
    ScanLayerDevice* found = layer(dev);
    ++found->images;
    // MuPDF places an image on the unit square, so the transformed square gives the bounds of the
    // drawn image.
    const fz_rect drawn = fz_transform_rect(fz_unit_rect, ctm);
    const fz_rect shared = fz_intersect_rect(drawn, found->page_area);
    const double page = double(found->page_area.x1 - found->page_area.x0) * (found->page_area.y1 - found->page_area.y0);
    const double covered =
        fz_is_empty_rect(shared) ? 0.0 : double(shared.x1 - shared.x0) * double(shared.y1 - shared.y0);
    // On a page of 600 by 800 the image must cover 470400 of 480000 square units: 595 by 800
    // passes, 580 by 800 does not. A later image overwrites the value, which does no harm because
    // scan_layer_found accepts a single image only.
    found->covering = page > 0 && covered >= 0.98 * page && alpha >= 1.0f;
}

void ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix)
{
    // A text object can hold spans in several fonts, and one span in another font is enough to
    // rule the page out.
    for (const fz_text_span* span = text->head; span != nullptr; span = span->next)
        if (!is_glyphless_name(fz_font_name(ctx, span->font)))
            layer(dev)->other = true;
}

// Everything a page of image and invisible words does not draw.
void other_path(fz_context*, fz_device* dev, const fz_path*, int, fz_matrix, fz_colorspace*, const float*, float,
                fz_color_params)
{
    layer(dev)->other = true;
}
void other_stroke_path(fz_context*, fz_device* dev, const fz_path*, const fz_stroke_state*, fz_matrix, fz_colorspace*,
                       const float*, float, fz_color_params)
{
    layer(dev)->other = true;
}
void other_clip_path(fz_context*, fz_device* dev, const fz_path*, int, fz_matrix, fz_rect)
{
    layer(dev)->other = true;
}
void other_clip_stroke_path(fz_context*, fz_device* dev, const fz_path*, const fz_stroke_state*, fz_matrix, fz_rect)
{
    layer(dev)->other = true;
}
void other_text(fz_context*, fz_device* dev, const fz_text*, fz_matrix, fz_colorspace*, const float*, float,
                fz_color_params)
{
    layer(dev)->other = true;
}
void other_stroke_text(fz_context*, fz_device* dev, const fz_text*, const fz_stroke_state*, fz_matrix, fz_colorspace*,
                       const float*, float, fz_color_params)
{
    layer(dev)->other = true;
}
void other_clip_text(fz_context*, fz_device* dev, const fz_text*, fz_matrix, fz_rect)
{
    layer(dev)->other = true;
}
void other_clip_stroke_text(fz_context*, fz_device* dev, const fz_text*, const fz_stroke_state*, fz_matrix, fz_rect)
{
    layer(dev)->other = true;
}
void other_shade(fz_context*, fz_device* dev, fz_shade*, fz_matrix, float, fz_color_params)
{
    layer(dev)->other = true;
}
void other_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_colorspace*, const float*, float,
                      fz_color_params)
{
    layer(dev)->other = true;
}
void other_clip_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_rect)
{
    layer(dev)->other = true;
}
void other_begin_mask(fz_context*, fz_device* dev, fz_rect, int, fz_colorspace*, const float*, fz_color_params)
{
    layer(dev)->other = true;
}
void other_begin_group(fz_context*, fz_device* dev, fz_rect, fz_colorspace*, int, int, int, float)
{
    // Even a group that wraps nothing but the scan rules the page out.
    layer(dev)->other = true;
}
int other_begin_tile(fz_context*, fz_device* dev, fz_rect, fz_rect, float, float, fz_matrix, int)
{
    layer(dev)->other = true;
    // Zero tells MuPDF that no cached tile exists, so the tile's contents are still run.
    return 0;
}

} // namespace

bool fonts_are_glyphless(fz_context* ctx, pdf_obj* page)
{
    // Resources may be set on a parent node of the page tree, hence the inheritable lookup.
    pdf_obj* fonts = pdf_dict_get(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), PDF_NAME(Font));
    const int count = pdf_dict_len(ctx, fonts);
    // A page without fonts has no invisible words, so it must not pass as "all glyphless".
    if (count == 0)
        return false;
    for (int i = 0; i < count; ++i)
        if (!is_glyphless_name(pdf_to_name(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, fonts, i), PDF_NAME(BaseFont)))))
            return false;
    return true;
}

fz_device* new_scan_layer_device(fz_context* ctx, fz_page* page)
{
    // Asked for before the device is allocated: if this call throws, there is no device to
    // release.
    const fz_rect page_area = fz_bound_page(ctx, page);
    ScanLayerDevice* dev = fz_new_derived_device(ctx, ScanLayerDevice);
    // fill_image compares this area with the image's matrix, so the page has to be run with the
    // identity transform.
    dev->page_area = page_area;
    dev->base.fill_path = other_path;
    dev->base.stroke_path = other_stroke_path;
    dev->base.clip_path = other_clip_path;
    dev->base.clip_stroke_path = other_clip_stroke_path;
    dev->base.fill_text = other_text;
    dev->base.stroke_text = other_stroke_text;
    dev->base.clip_text = other_clip_text;
    dev->base.clip_stroke_text = other_clip_stroke_text;
    dev->base.ignore_text = ignore_text;
    dev->base.fill_shade = other_shade;
    dev->base.fill_image = fill_image;
    dev->base.fill_image_mask = other_image_mask;
    dev->base.clip_image_mask = other_clip_image_mask;
    dev->base.begin_mask = other_begin_mask;
    dev->base.begin_group = other_begin_group;
    dev->base.begin_tile = other_begin_tile;
    return &dev->base;
}

bool scan_layer_found(fz_device* dev)
{
    const ScanLayerDevice* found = layer(dev);
    // One visible path, shading, mask or foreign font anywhere on the page is enough for false, as
    // is a second image.
    return found->images == 1 && found->covering && !found->other;
}

} // namespace velmoran::pdf::detail
