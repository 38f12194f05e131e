#include "pdf/mupdf_support.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdio> // jpeglib.h needs FILE
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jpeglib.h>
#include <jerror.h>
#include <openjpeg.h>

namespace velmoran::pdf::detail {

namespace {

qint64 ceil_shift(qint64 value, int shift)
{
    return (value + (qint64(1) << shift) - 1) >> shift;
}

// ---- JPEG 2000: OpenJPEG decodes fewer resolution levels, each level halving both sides ----

struct MemoryReader {
    const unsigned char* data;
    OPJ_SIZE_T size;
    OPJ_SIZE_T position;
};

OPJ_SIZE_T read_memory(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto* reader = static_cast<MemoryReader*>(user);
    if (reader->position >= reader->size)
        return OPJ_SIZE_T(-1);
    count = std::min(count, reader->size - reader->position);
    std::memcpy(buffer, reader->data + reader->position, count);
    reader->position += count;
    return count;
}

OPJ_OFF_T skip_memory(OPJ_OFF_T count, void* user)
{
    auto* reader = static_cast<MemoryReader*>(user);
    const OPJ_OFF_T from = OPJ_OFF_T(reader->position);
    const OPJ_OFF_T to = std::clamp<OPJ_OFF_T>(from + count, 0, OPJ_OFF_T(reader->size));
    reader->position = OPJ_SIZE_T(to);
    return to - from;
}

OPJ_BOOL seek_memory(OPJ_OFF_T offset, void* user)
{
    auto* reader = static_cast<MemoryReader*>(user);
    if (offset < 0 || OPJ_SIZE_T(offset) > reader->size)
        return OPJ_FALSE;
    reader->position = OPJ_SIZE_T(offset);
    return OPJ_TRUE;
}

void quiet(const char*, void*) {}

// OpenJPEG holds each decoded sample as a 32-bit integer (measured: 4 bytes a sample whole and at
// each level); twice that leaves room for its code-block buffers and tiles.
constexpr qint64 OPENJPEG_BYTES_PER_SAMPLE = 8;

// Decodes the JPEG 2000 data at the first resolution level below full whose decoding, with the
// 8-bit result, fits `allowance` bytes. False for data OpenJPEG cannot read, for a stream without
// levels to drop (it is decoded whole or not at all), and for colour it would take more than a
// copy of samples to show as MuPDF does (components of different sizes, YCC, alpha). `colours`
// is the number of components the image's colour space has, 0 when it has none of its own.
bool decode_jpx_reduced(fz_context* ctx, const unsigned char* data, size_t size, int colours, qint64 allowance,
                        ReducedPixels* out)
{
    const bool codestream = size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
    opj_codec_t* codec = opj_create_decompress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    if (codec == nullptr)
        return false;
    opj_set_info_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    opj_set_error_handler(codec, quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    MemoryReader reader{data, size, 0};
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_image_t* image = nullptr;
    bool decoded = false;
    if (stream != nullptr && opj_setup_decoder(codec, &parameters)) {
        opj_stream_set_user_data(stream, &reader, nullptr);
        opj_stream_set_user_data_length(stream, size);
        opj_stream_set_read_function(stream, read_memory);
        opj_stream_set_skip_function(stream, skip_memory);
        opj_stream_set_seek_function(stream, seek_memory);
        if (opj_read_header(stream, codec, &image) && image->numcomps > 0 && image->color_space != OPJ_CLRSPC_SYCC
            && image->color_space != OPJ_CLRSPC_EYCC && (colours == 0 || int(image->numcomps) == colours)
            && (colours != 0 || image->numcomps == 1 || image->numcomps == 3
                || (image->numcomps == 4 && image->color_space != OPJ_CLRSPC_SRGB))) {
            int levels = 0;
            opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
            if (info != nullptr && info->m_default_tile_info.tccp_info != nullptr) {
                levels = 33;
                for (OPJ_UINT32 c = 0; c < info->nbcomps; ++c)
                    levels = std::min<int>(levels, int(info->m_default_tile_info.tccp_info[c].numresolutions));
            }
            opj_destroy_cstr_info(&info);
            bool same_size = true;
            for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
                same_size = same_size && image->comps[c].dx == 1 && image->comps[c].dy == 1;
            const qint64 width = qint64(image->x1) - image->x0;
            const qint64 height = qint64(image->y1) - image->y0;
            int reduce = 0;
            for (int r = 1; same_size && r < levels && reduce == 0; ++r) {
                const qint64 pixels = ceil_shift(width, r) * ceil_shift(height, r);
                if (pixels * image->numcomps * (OPENJPEG_BYTES_PER_SAMPLE + 1) <= allowance)
                    reduce = r;
            }
            decoded = reduce > 0 && opj_set_decoded_resolution_factor(codec, OPJ_UINT32(reduce))
                      && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
        }
    }
    if (decoded) {
        const int n = int(image->numcomps);
        const int w = int(image->comps[0].w);
        const int h = int(image->comps[0].h);
        for (int c = 0; c < n; ++c)
            decoded = decoded && image->comps[c].data != nullptr && int(image->comps[c].w) == w
                      && int(image->comps[c].h) == h && image->comps[c].prec >= 1 && image->comps[c].prec <= 16;
        unsigned char* samples = decoded && w > 0 && h > 0
                                     ? static_cast<unsigned char*>(fz_malloc_no_throw(ctx, size_t(w) * size_t(h) * size_t(n)))
                                     : nullptr;
        decoded = samples != nullptr;
        for (int c = 0; decoded && c < n; ++c) {
            const opj_image_comp_t& comp = image->comps[c];
            const int offset = comp.sgnd ? 1 << (comp.prec - 1) : 0;
            const int top = (1 << comp.prec) - 1;
            for (qint64 i = 0; i < qint64(w) * h; ++i) {
                const int value = std::clamp(comp.data[i] + offset, 0, top);
                samples[i * n + c] = static_cast<unsigned char>((value * 255 + top / 2) / top);
            }
        }
        if (decoded)
            *out = ReducedPixels{samples, w, h, n};
    }
    if (image != nullptr)
        opj_image_destroy(image);
    if (stream != nullptr)
        opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return decoded;
}

// ---- JPEG in several scans: only the DC coefficients, an eighth of each side ----

// libjpeg keeps every coefficient of an image that comes in several scans until the last scan is
// in: two bytes a sample, whatever the output scale. Drawn at an eighth of each side, a block
// shows only its DC coefficient, so the coefficient arrays here keep that one value a block and
// hand libjpeg a zeroed strip of whole blocks for the rows it works on.
struct DcArray {
    JDIMENSION blocks_per_row;
    JDIMENSION rows;
    JDIMENSION max_access;
    JCOEF* dc;           // one per block
    JBLOCK* strip;       // max_access rows of blocks
    JBLOCKROW* strip_rows;
    JDIMENSION strip_start;
    JDIMENSION strip_count;
    boolean strip_written;
    DcArray* next;
};

struct DcDecoder {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    std::jmp_buf failed;
    DcArray* arrays;
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo)
{
    std::longjmp(static_cast<DcDecoder*>(cinfo->client_data)->failed, 1);
}

void jpeg_message(j_common_ptr, int) {}
void jpeg_output(j_common_ptr) {}

[[noreturn]] void jpeg_fail_with(j_common_ptr cinfo, J_MESSAGE_CODE code)
{
    cinfo->err->msg_code = code;
    jpeg_failed(cinfo);
}

jvirt_barray_ptr request_dc_array(j_common_ptr cinfo, int, boolean, JDIMENSION blocks_per_row, JDIMENSION rows,
                                  JDIMENSION max_access)
{
    auto* decoder = static_cast<DcDecoder*>(cinfo->client_data);
    auto* array = static_cast<DcArray*>(std::calloc(1, sizeof(DcArray)));
    if (array == nullptr)
        jpeg_fail_with(cinfo, JERR_OUT_OF_MEMORY);
    array->next = decoder->arrays;
    decoder->arrays = array;
    array->blocks_per_row = blocks_per_row;
    array->rows = rows;
    array->max_access = max_access;
    array->dc = static_cast<JCOEF*>(std::calloc(size_t(blocks_per_row) * rows, sizeof(JCOEF)));
    array->strip = static_cast<JBLOCK*>(std::calloc(size_t(blocks_per_row) * max_access, sizeof(JBLOCK)));
    array->strip_rows = static_cast<JBLOCKROW*>(std::calloc(max_access, sizeof(JBLOCKROW)));
    if (array->dc == nullptr || array->strip == nullptr || array->strip_rows == nullptr)
        jpeg_fail_with(cinfo, JERR_OUT_OF_MEMORY);
    return reinterpret_cast<jvirt_barray_ptr>(array);
}

JBLOCKARRAY access_dc_array(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION start, JDIMENSION count,
                            boolean writable)
{
    auto* array = reinterpret_cast<DcArray*>(handle);
    if (count > array->max_access || start > array->rows || count > array->rows - start)
        jpeg_fail_with(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    const size_t per_row = array->blocks_per_row;
    if (array->strip_written) {
        for (JDIMENSION r = 0; r < array->strip_count; ++r)
            for (size_t b = 0; b < per_row; ++b)
                array->dc[(array->strip_start + r) * per_row + b] = array->strip[r * per_row + b][0];
    }
    std::memset(array->strip, 0, sizeof(JBLOCK) * per_row * count);
    for (JDIMENSION r = 0; r < count; ++r) {
        array->strip_rows[r] = array->strip + r * per_row;
        for (size_t b = 0; b < per_row; ++b)
            array->strip[r * per_row + b][0] = array->dc[(start + r) * per_row + b];
    }
    array->strip_start = start;
    array->strip_count = count;
    array->strip_written = writable;
    return array->strip_rows;
}

// Bytes the DC arrays take for the frame of `cinfo` (after its header was read), and its blocks.
qint64 dc_array_bytes(const jpeg_decompress_struct& cinfo, qint64* blocks)
{
    qint64 bytes = 0;
    *blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        const qint64 across = qint64(comp.width_in_blocks) + comp.h_samp_factor;
        const qint64 down = qint64(comp.height_in_blocks) + comp.v_samp_factor;
        *blocks += qint64(comp.width_in_blocks) * comp.height_in_blocks;
        bytes += across * down * qint64(sizeof(JCOEF)) + across * comp.v_samp_factor * qint64(sizeof(JBLOCK));
    }
    return bytes;
}

// setjmp-based: only plain values live in this frame. `transform` is the image's /ColorTransform
// (-1 when it has none); `wanted` the components its colour space takes (0: any). Grey and
// three-component images only: a four-component JPEG's inversion and colour transform are
// MuPDF's business. A result of less than a bit of data per block is refused before anything is
// allocated.
bool decode_jpeg_dc(fz_context* ctx, const unsigned char* data, size_t size, int transform, int wanted,
                    qint64 allowance, ReducedPixels* out)
{
    auto* decoder = static_cast<DcDecoder*>(std::calloc(1, sizeof(DcDecoder)));
    if (decoder == nullptr)
        return false;
    jpeg_decompress_struct* cinfo = &decoder->cinfo;
    cinfo->err = jpeg_std_error(&decoder->errors);
    decoder->errors.error_exit = jpeg_failed;
    decoder->errors.emit_message = jpeg_message;
    decoder->errors.output_message = jpeg_output;
    cinfo->client_data = decoder;
    unsigned char* volatile samples = nullptr;
    volatile bool decoded = false;
    volatile bool created = false;
    if (setjmp(decoder->failed) == 0) {
        jpeg_create_decompress(cinfo);
        created = true;
        jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
        jpeg_read_header(cinfo, TRUE);
        const int components = cinfo->num_components;
        const qint64 width = (qint64(cinfo->image_width) + 7) / 8;
        const qint64 height = (qint64(cinfo->image_height) + 7) / 8;
        const qint64 result = width * height * components;
        qint64 blocks = 0;
        const qint64 arrays = dc_array_bytes(*cinfo, &blocks);
        // Every block of a picture costs its scans at least a bit: data shorter than that holds
        // no picture of the declared size (a header of a few bytes declaring 65535 x 65535).
        if ((components == 1 || components == 3) && (wanted == 0 || components == wanted)
            && qint64(size) * 8 >= blocks && arrays + result <= allowance && 2 * result <= allowance) {
            // As MuPDF reads the colours of a three-component JPEG: YCbCr unless the image says
            // otherwise, and an Adobe marker over /ColorTransform.
            int transformed = transform == -1 ? 1 : transform;
            if (cinfo->saw_Adobe_marker)
                transformed = cinfo->Adobe_transform;
            if (components == 3)
                cinfo->jpeg_color_space = transformed != 0 ? JCS_YCbCr : JCS_RGB;
            cinfo->out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
            cinfo->scale_num = 1;
            cinfo->scale_denom = 8;
            cinfo->do_block_smoothing = FALSE;
            cinfo->buffered_image = FALSE;
            cinfo->mem->request_virt_barray = request_dc_array;
            cinfo->mem->access_virt_barray = access_dc_array;
            jpeg_start_decompress(cinfo);
            const size_t stride = size_t(cinfo->output_width) * size_t(cinfo->output_components);
            samples = static_cast<unsigned char*>(fz_malloc_no_throw(ctx, stride * cinfo->output_height));
            if (samples != nullptr) {
                while (cinfo->output_scanline < cinfo->output_height) {
                    JSAMPROW row = samples + stride * cinfo->output_scanline;
                    jpeg_read_scanlines(cinfo, &row, 1);
                }
                *out = ReducedPixels{samples, int(cinfo->output_width), int(cinfo->output_height),
                                     cinfo->output_components};
                decoded = true;
                jpeg_finish_decompress(cinfo);
            }
        }
    }
    // A failure after the last row (a damaged end) keeps the rows.
    if (!decoded && samples != nullptr)
        fz_free(ctx, samples);
    if (created)
        jpeg_destroy_decompress(cinfo);
    for (DcArray* array = decoder->arrays; array != nullptr;) {
        DcArray* next = array->next;
        std::free(array->dc);
        std::free(array->strip);
        std::free(array->strip_rows);
        std::free(array);
        array = next;
    }
    std::free(decoder);
    return decoded;
}

// The colour space an image declares, loaded: an inline image names it by abbreviation or by
// the name of an entry in its resources. Null when it declares none.
fz_colorspace* load_declared_colorspace(fz_context* ctx, pdf_obj* dict, pdf_obj* resources)
{
    pdf_obj* declared = pdf_dict_geta(ctx, dict, PDF_NAME(ColorSpace), PDF_NAME(CS));
    if (declared == nullptr)
        return nullptr;
    if (pdf_is_name(ctx, declared) && resources != nullptr) {
        pdf_obj* named = pdf_dict_get(ctx, pdf_dict_get(ctx, resources, PDF_NAME(ColorSpace)), declared);
        if (named != nullptr)
            declared = named;
    }
    return pdf_load_colorspace(ctx, declared);
}

} // namespace

bool decode_reduced_image(fz_context* ctx, pdf_obj* dict, pdf_obj* resources, bool jpx, const unsigned char* data,
                          size_t size, qint64 allowance, ReducedPixels* out)
{
    fz_colorspace* colourspace = nullptr;
    bool decoded = false;
    fz_var(colourspace);
    fz_var(decoded);
    fz_try(ctx)
    {
        // A mask's one bit a sample and a palette's indices mean nothing once neighbours are
        // averaged together: such a picture is not drawn from fewer samples.
        const bool mask = pdf_dict_get_bool(ctx, dict, PDF_NAME(ImageMask)) || pdf_dict_get_bool(ctx, dict, PDF_NAME(IM));
        colourspace = load_declared_colorspace(ctx, dict, resources);
        const bool indexed = colourspace != nullptr && fz_colorspace_is_indexed(ctx, colourspace);
        const int colours = colourspace != nullptr ? fz_colorspace_n(ctx, colourspace) : 0;
        // `allowance` is what the decoding may take with its 8-bit result; the result, kept as
        // the image's samples, and the copy a drawing decodes from it fit as well, being smaller.
        if (mask || indexed) {
            decoded = false;
        } else if (jpx) {
            decoded = decode_jpx_reduced(ctx, data, size, colours, allowance, out);
        } else {
            pdf_obj* parameters = pdf_dict_geta(ctx, dict, PDF_NAME(DecodeParms), PDF_NAME(DP));
            if (pdf_is_array(ctx, parameters))
                parameters = pdf_array_get(ctx, parameters, pdf_array_len(ctx, parameters) - 1);
            pdf_obj* transform = pdf_dict_get(ctx, parameters, PDF_NAME(ColorTransform));
            decoded = decode_jpeg_dc(ctx, data, size, transform != nullptr ? pdf_to_int(ctx, transform) : -1, colours,
                                     allowance, out);
        }
    }
    fz_always(ctx)
    {
        fz_drop_colorspace(ctx, colourspace);
    }
    fz_catch(ctx)
    {
        // A colour space that cannot be loaded gives no sure reading of the samples.
        decoded = false;
    }
    return decoded;
}

bool reduce_oversized_image(fz_context* ctx, pdf_document* doc, pdf_obj* image, bool jpx, const unsigned char* data,
                            size_t size, qint64 allowance, KeptImage* kept)
{
    ReducedPixels pixels;
    bool replaced = false;
    fz_var(pixels);
    fz_var(replaced);
    fz_try(ctx)
    {
        replaced = decode_reduced_image(ctx, image, nullptr, jpx, data, size, allowance, &pixels);
        if (replaced) {
            // MuPDF scales an image to the unit square whatever its size: fewer samples cover
            // the same place on the page. The declared colour space and decoding stay: the
            // samples are what the image's decoder gives, only fewer.
            const size_t bytes = size_t(pixels.width) * size_t(pixels.height) * size_t(pixels.components);
            // The buffer owns the samples from here on, also when making it fails.
            unsigned char* owned = std::exchange(pixels.samples, nullptr);
            fz_buffer* samples = fz_new_buffer_from_data(ctx, owned, bytes);
            fz_try(ctx)
            {
                pdf_update_stream(ctx, doc, image, samples, 0);
            }
            fz_always(ctx)
            {
                fz_drop_buffer(ctx, samples);
            }
            fz_catch(ctx)
            {
                fz_rethrow(ctx);
            }
            kept->width = pdf_dict_get_int(ctx, image, PDF_NAME(Width));
            kept->height = pdf_dict_get_int(ctx, image, PDF_NAME(Height));
            kept->kept_width = pixels.width;
            kept->kept_height = pixels.height;
            pdf_dict_put_int(ctx, image, PDF_NAME(Width), pixels.width);
            pdf_dict_put_int(ctx, image, PDF_NAME(Height), pixels.height);
            pdf_dict_put_int(ctx, image, PDF_NAME(BitsPerComponent), 8);
            pdf_dict_del(ctx, image, PDF_NAME(SMaskInData));
            if (pdf_dict_get(ctx, image, PDF_NAME(ColorSpace)) == nullptr)
                pdf_dict_put(ctx, image, PDF_NAME(ColorSpace),
                             pixels.components == 1   ? PDF_NAME(DeviceGray)
                             : pixels.components == 3 ? PDF_NAME(DeviceRGB)
                                                      : PDF_NAME(DeviceCMYK));
        }
    }
    fz_always(ctx)
    {
        fz_free(ctx, pixels.samples);
    }
    fz_catch(ctx)
    {
        replaced = false;
    }
    return replaced;
}

} // namespace velmoran::pdf::detail
