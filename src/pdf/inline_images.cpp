#include "pdf/mupdf_support.h"
#include "pdf/page_budget.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "util/task_clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace velmoran::pdf::detail {

namespace {

// An inline image to take out of a content stream: the bytes from its BI to after its EI, and
// what goes in their place (its samples at a reduced resolution, or nothing when it is left out).
struct InlineEdit {
    int64_t start;
    int64_t end;
    fz_buffer* replacement; // null: left out
    KeptImage kept;
    qint64 bytes; // what decoding it whole would take
};

struct InlineEdits {
    InlineEdit* items;
    int count;
    int capacity;
};

// Room for one more edit, made before the edit's replacement is: a replacement is never left
// without its edit.
void reserve_inline_edit(fz_context* ctx, InlineEdits* edits)
{
    if (edits->count == edits->capacity) {
        const int capacity = edits->capacity == 0 ? 4 : edits->capacity * 2;
        edits->items = static_cast<InlineEdit*>(fz_realloc(ctx, edits->items, sizeof(InlineEdit) * capacity));
        edits->capacity = capacity;
    }
}

void drop_inline_edits(fz_context* ctx, InlineEdits* edits)
{
    for (int i = 0; i < edits->count; ++i)
        fz_drop_buffer(ctx, edits->items[i].replacement);
    fz_free(ctx, edits->items);
    *edits = InlineEdits{nullptr, 0, 0};
}

// The time the look at one content stream has had, on the clock that stops a page's reading: its
// thread's time less what it spent waiting for a processor, so that a busy machine does not end
// the look sooner than the drawing it prepares for. The task's own time never runs ahead of the
// wall clock, so the scheduler's figures are read only once the wall clock has passed the budget,
// and first at the first look at the time: most streams are done before that.
class WalkTime {
public:
    WalkTime() : _started(std::chrono::steady_clock::now()), _budget(LookTimeBudget::current()) {}
    WalkTime(const WalkTime&) = delete;
    WalkTime& operator=(const WalkTime&) = delete;

    bool past()
    {
        const std::chrono::steady_clock::duration wall = std::chrono::steady_clock::now() - _started;
        if (!_clock) {
            _before_clock = wall;
            _clock.emplace();
        }
        if (wall <= _budget)
            return false;
        return _before_clock + _clock->clock.elapsed() > _budget;
    }

private:
    struct Started {
        TaskClock clock = TaskClock::current_thread();
    };
    std::chrono::steady_clock::time_point _started;
    std::chrono::milliseconds _budget;
    std::chrono::steady_clock::duration _before_clock{0};
    std::optional<Started> _clock;
};

bool is_delimiter_or_space(int c)
{
    return c <= ' ' || std::strchr("()<>[]{}/%", c) != nullptr;
}

// Whether `data` holds "BI" ending a word (a number may run into it) and followed by white space
// or a delimiter. A "BI" ending the data is left to the caller, who knows what follows.
bool holds_inline_image_operator(const unsigned char* data, size_t size)
{
    // 'I' is rare in content, and memchr looks at many bytes a step.
    for (size_t from = 1; from + 1 < size;) {
        const auto* hit = static_cast<const unsigned char*>(std::memchr(data + from, 'I', size - 1 - from));
        if (hit == nullptr)
            return false;
        const size_t at = size_t(hit - data);
        if (data[at - 1] == 'B' && is_delimiter_or_space(data[at + 1]))
            return true;
        from = at + 1;
    }
    return false;
}

// What ends a name for MuPDF's lexer: its white space and its delimiters.
bool ends_name(int c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || std::strchr("()<>[]{}/%", c) != nullptr;
}

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The names of content read as bytes, piece by piece, without its tokens: every "/" starts one,
// strings and comments included, so the names marked hold every name the content's operators
// take. A name MuPDF would read otherwise than whole (longer than its lexer keeps, or with an
// escape that is not two hex digits) marks every entry.
class NameReader {
public:
    explicit NameReader(ResourceNames* names) : _names(names) {}

    void feed(const unsigned char* data, size_t size)
    {
        size_t i = 0;
        while (i < size && !_names->all) {
            if (_state == OUTSIDE) {
                const auto* hit = static_cast<const unsigned char*>(std::memchr(data + i, '/', size - i));
                if (hit == nullptr)
                    return;
                i = size_t(hit - data) + 1;
                _state = IN_NAME;
                _length = 0;
                continue;
            }
            const int c = data[i];
            if (_state == IN_NAME) {
                if (ends_name(c)) {
                    finish(); // a '/' is read again as the start of the next name
                    continue;
                }
                if (c == '#')
                    _state = ESCAPE;
                else
                    append(char(c));
            } else {
                const int digit = hex_digit(c);
                if (digit < 0) {
                    _names->all = true;
                    return;
                }
                if (_state == ESCAPE) {
                    _high = digit;
                    _state = ESCAPE_SECOND;
                } else {
                    append(char((_high << 4) | digit));
                    _state = IN_NAME;
                }
            }
            ++i;
        }
    }

    // At the end of the content.
    void finish()
    {
        if (_state == ESCAPE || _state == ESCAPE_SECOND || _length > LONGEST)
            _names->all = true;
        else if (_state == IN_NAME)
            note_name(_names, _name, _length);
        _state = OUTSIDE;
    }

private:
    // MuPDF's lexer keeps 127 bytes of a name.
    static constexpr size_t LONGEST = 126;
    enum State { OUTSIDE, IN_NAME, ESCAPE, ESCAPE_SECOND };

    void append(char c)
    {
        if (_length < sizeof(_name))
            _name[_length] = c;
        ++_length;
    }

    ResourceNames* _names;
    State _state = OUTSIDE;
    char _name[LONGEST + 1] = {};
    size_t _length = 0;
    int _high = 0;
};

// Whether the content may hold an inline image at all: "BI" ending a word somewhere. Most content
// streams hold none, and this look costs little beside inflating them: their bytes are searched
// where the filters leave them, without a copy and without reading their tokens. With `names`
// the look reads the names up to where it stops; when it finds no "BI", those of the whole content.
bool may_hold_inline_image(fz_context* ctx, fz_stream* stm, WalkTime& time, bool* cut, NameReader* names)
{
    int state = 0; // where the bytes looked at end: 1 in a 'B', 2 in "BI"
    for (;;) {
        const size_t available = fz_available(ctx, stm, 1 << 16);
        if (available == 0) {
            if (names != nullptr)
                names->finish();
            return state == 2;
        }
        const unsigned char* data = stm->rp;
        // "BI" across two pieces of the content.
        if (state == 2 && is_delimiter_or_space(data[0]))
            return true;
        if (state == 1 && data[0] == 'I' && available > 1 && is_delimiter_or_space(data[1]))
            return true;
        if (holds_inline_image_operator(data, available))
            return true;
        if (names != nullptr)
            names->feed(data, available);
        const int before = available > 1 ? data[available - 2] : state == 1 ? 'B' : 0;
        state = before == 'B' && data[available - 1] == 'I' ? 2 : data[available - 1] == 'B' ? 1 : 0;
        stm->rp += available;
        if (time.past()) {
            *cut = true;
            return false;
        }
    }
}

bool is_dct_image(fz_context* ctx, pdf_obj* dict)
{
    pdf_obj* filter = pdf_dict_geta(ctx, dict, PDF_NAME(Filter), PDF_NAME(F));
    pdf_obj* last = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1) : filter;
    return pdf_name_eq(ctx, last, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, last, PDF_NAME(DCT));
}

// What libjpeg's reader of markers does with a marker met between segments or in a scan.
enum class MarkerRead { Segment, Bare, Frame, Stop };

MarkerRead marker_read(int code)
{
    switch (code) {
    case 0xC0: // the frames it decodes: baseline, extended, progressive, arithmetic
    case 0xC1:
    case 0xC2:
    case 0xC9:
    case 0xCA:
        return MarkerRead::Frame;
    case 0xC4: // tables, restart interval, line count, application data, comment, scan
    case 0xCC:
    case 0xDB:
    case 0xDC:
    case 0xDD:
    case 0xDA:
    case 0xFE:
        return MarkerRead::Segment;
    default:
        if (code >= 0xE0 && code <= 0xEF)
            return MarkerRead::Segment;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))
            return MarkerRead::Bare;
        // The end, a second start, other frames and unknown markers: libjpeg stops on them.
        return MarkerRead::Stop;
    }
}

// The data `stm` reads of a JPEG of several scans, as libjpeg takes it in before it decodes: from
// its start marker through its segments and scans to its end marker, or to where libjpeg stops
// with an error (a second start marker, a marker it does not know, a frame it does not decode:
// just after the marker; a second frame: after the first eight bytes of its segment), or to the
// end of the data. Data that does not start as a JPEG gives its first two bytes, which is where
// libjpeg gives up.
fz_buffer* read_jpeg_data(fz_context* ctx, fz_stream* stm)
{
    fz_buffer* out = fz_new_buffer(ctx, 4096);
    fz_try(ctx)
    {
        const int first = fz_read_byte(ctx, stm);
        const int second = first == EOF ? EOF : fz_read_byte(ctx, stm);
        if (first != EOF)
            fz_append_byte(ctx, out, first);
        if (second != EOF)
            fz_append_byte(ctx, out, second);
        bool more = first == 0xFF && second == 0xD8;
        bool framed = false;
        while (more) {
            int c = fz_read_byte(ctx, stm);
            if (c == EOF)
                break;
            fz_append_byte(ctx, out, c);
            if (c != 0xFF)
                continue; // entropy-coded data
            while (c == 0xFF) {
                c = fz_read_byte(ctx, stm);
                if (c != EOF)
                    fz_append_byte(ctx, out, c);
            }
            if (c == EOF)
                break;
            if (c == 0x00)
                continue; // a stuffed byte
            const MarkerRead read = marker_read(c);
            if (read == MarkerRead::Bare)
                continue;
            if (read == MarkerRead::Stop)
                break;
            if (read == MarkerRead::Frame && framed) {
                for (int i = 0; i < 8 && (c = fz_read_byte(ctx, stm)) != EOF; ++i)
                    fz_append_byte(ctx, out, c);
                break;
            }
            framed = framed || read == MarkerRead::Frame;
            const int high = fz_read_byte(ctx, stm);
            const int low = high == EOF ? EOF : fz_read_byte(ctx, stm);
            if (low == EOF)
                break;
            fz_append_byte(ctx, out, high);
            fz_append_byte(ctx, out, low);
            size_t left = size_t(std::max(0, ((high << 8) | low) - 2));
            while (left > 0) {
                // What the stream has at hand may run on past the segment, into the scan that
                // follows it or the content after the picture.
                const size_t taken = std::min(fz_available(ctx, stm, left), left);
                if (taken == 0) {
                    more = false;
                    break;
                }
                fz_append_data(ctx, out, stm->rp, taken);
                stm->rp += taken;
                left -= taken;
            }
        }
    }
    fz_catch(ctx)
    {
        fz_drop_buffer(ctx, out);
        fz_rethrow(ctx);
    }
    return out;
}

// A second reading of a content stream, moved forward to each JPEG inline image in turn to read
// its header there: the walk's own reading leaves the picture's data whole to the decoder, since
// only the decoder knows where a one-scan picture's data ends.
struct Lookahead {
    pdf_document* doc;
    pdf_obj* contents;
    fz_stream* stm; // opened at the first JPEG
};

// What libjpeg would hold outside the context's allocator to decode the JPEG inline image `dict`
// whose data starts at `offset` of the content (0 for a picture of one scan); -1 when the content
// cannot be read there again.
qint64 jpeg_bytes_ahead(fz_context* ctx, Lookahead* ahead, pdf_obj* dict, int64_t offset)
{
    fz_stream* chain = nullptr;
    qint64 bytes = -1;
    fz_var(chain);
    fz_var(bytes);
    fz_try(ctx)
    {
        // A header read before may have run on past this picture's start.
        if (ahead->stm != nullptr && fz_tell(ctx, ahead->stm) > offset) {
            fz_drop_stream(ctx, ahead->stm);
            ahead->stm = nullptr;
        }
        if (ahead->stm == nullptr)
            ahead->stm = pdf_open_contents_stream(ctx, ahead->doc, ahead->contents);
        const size_t gap = size_t(offset - fz_tell(ctx, ahead->stm));
        if (fz_skip(ctx, ahead->stm, gap) == gap) {
            fz_compression_params parameters;
            chain = pdf_open_inline_stream(ctx, ahead->doc, dict, 0, ahead->stm, &parameters);
            bytes = jpeg_decoder_bytes(ctx, chain);
        }
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, chain);
    }
    fz_catch(ctx)
    {
        bytes = -1;
    }
    return bytes;
}

// Past the EI that ends an inline image's data, found as MuPDF's content interpreter finds it.
void skip_past_end_marker(fz_context* ctx, fz_stream* stm)
{
    int c = fz_read_byte(ctx, stm);
    while (c != EOF) {
        while (c != 'E' && c != EOF)
            c = fz_read_byte(ctx, stm);
        if (c == EOF)
            return;
        c = fz_read_byte(ctx, stm);
        if (c != 'I')
            continue;
        c = fz_peek_byte(ctx, stm);
        if (c <= ' ' || c == '<' || c == '/')
            return;
        c = fz_read_byte(ctx, stm);
    }
}

bool dropped_from_reduced(fz_context* ctx, pdf_obj* key)
{
    pdf_obj* dropped[] = {PDF_NAME(W),  PDF_NAME(Width),      PDF_NAME(H),          PDF_NAME(Height),
                          PDF_NAME(BPC), PDF_NAME(BitsPerComponent), PDF_NAME(F), PDF_NAME(Filter),
                          PDF_NAME(DP), PDF_NAME(DecodeParms), PDF_NAME(L),         PDF_NAME(Length)};
    for (pdf_obj* name : dropped)
        if (pdf_name_eq(ctx, key, name))
            return true;
    return false;
}

// The inline image `dict` with the reduced samples as its data: every entry but its size and
// filters kept, so it is read in the colour space, with the decoding, it declares.
fz_buffer* reduced_inline_image(fz_context* ctx, pdf_obj* dict, const ReducedPixels& pixels)
{
    const size_t bytes = size_t(pixels.width) * size_t(pixels.height) * size_t(pixels.components);
    fz_buffer* out = fz_new_buffer(ctx, bytes + 256);
    fz_output* text = nullptr;
    fz_var(text);
    fz_try(ctx)
    {
        text = fz_new_output_with_buffer(ctx, out);
        fz_write_string(ctx, text, " BI");
        const int entries = pdf_dict_len(ctx, dict);
        for (int i = 0; i < entries; ++i) {
            pdf_obj* key = pdf_dict_get_key(ctx, dict, i);
            if (dropped_from_reduced(ctx, key))
                continue;
            fz_write_byte(ctx, text, ' ');
            pdf_print_obj(ctx, text, key, 1, 1);
            fz_write_byte(ctx, text, ' ');
            pdf_print_obj(ctx, text, pdf_dict_get_val(ctx, dict, i), 1, 1);
        }
        if (pdf_dict_geta(ctx, dict, PDF_NAME(ColorSpace), PDF_NAME(CS)) == nullptr)
            fz_write_string(ctx, text, pixels.components == 1 ? " /CS /G" : " /CS /RGB");
        fz_write_printf(ctx, text, " /W %d /H %d /BPC 8 ID ", pixels.width, pixels.height);
        fz_close_output(ctx, text);
        fz_append_data(ctx, out, pixels.samples, bytes);
        fz_append_string(ctx, out, "\nEI ");
    }
    fz_always(ctx)
    {
        fz_drop_output(ctx, text);
    }
    fz_catch(ctx)
    {
        fz_drop_buffer(ctx, out);
        fz_rethrow(ctx);
    }
    return out;
}

// One inline image, read from just after its BI as MuPDF's interpreter reads it; false when it
// could not be looked at. An image whose decoding fits the allowance, a JPEG of one scan or of
// several, is loaded as MuPDF loads it: where its data ends is where the decoder stops reading
// it, whatever the data holds, and loading it is the one sure way to find that. A JPEG of several
// scans that does not fit is not decoded (libjpeg would hold all of it outside the context's
// allocator): its data is read as libjpeg reads it, and an edit is recorded.
bool examine_inline_image(fz_context* ctx, pdf_document* doc, fz_stream* stm, pdf_lexbuf* lex, pdf_obj* resources,
                          int64_t start, qint64 allowance, qint64* held, InlineEdits* edits, Lookahead* ahead)
{
    pdf_obj* dict = nullptr;
    fz_stream* chain = nullptr;
    fz_buffer* encoded = nullptr;
    fz_image* image = nullptr;
    ReducedPixels pixels;
    bool looked = true;
    fz_var(dict);
    fz_var(chain);
    fz_var(encoded);
    fz_var(image);
    fz_var(pixels);
    fz_var(looked);
    fz_try(ctx)
    {
        dict = pdf_parse_dict(ctx, doc, stm, lex);
        const int space = fz_read_byte(ctx, stm);
        if (space == '\r' && fz_peek_byte(ctx, stm) == '\n')
            fz_read_byte(ctx, stm);
        const qint64 bytes = is_dct_image(ctx, dict) ? jpeg_bytes_ahead(ctx, ahead, dict, fz_tell(ctx, stm)) : 0;
        if (bytes < 0) {
            looked = false;
        } else if (bytes == 0 || bytes <= allowance - *held) {
            image = pdf_load_inline_image(ctx, doc, resources, dict, stm);
            skip_past_end_marker(ctx, stm);
        } else {
            fz_compression_params parameters;
            chain = pdf_open_inline_stream(ctx, doc, dict, 0, stm, &parameters);
            encoded = read_jpeg_data(ctx, chain);
            fz_drop_stream(ctx, chain);
            chain = nullptr;
            skip_past_end_marker(ctx, stm);
            reserve_inline_edit(ctx, edits);
            InlineEdit& edit = edits->items[edits->count++];
            edit = InlineEdit{start, fz_tell(ctx, stm), nullptr, KeptImage{}, bytes};
            edit.kept.width = pdf_to_int(ctx, pdf_dict_geta(ctx, dict, PDF_NAME(Width), PDF_NAME(W)));
            edit.kept.height = pdf_to_int(ctx, pdf_dict_geta(ctx, dict, PDF_NAME(Height), PDF_NAME(H)));
            unsigned char* data = nullptr;
            const size_t size = fz_buffer_storage(ctx, encoded, &data);
            if (decode_reduced_image(ctx, dict, resources, false, data, size, allowance - *held - qint64(size),
                                     &pixels)) {
                edit.replacement = reduced_inline_image(ctx, dict, pixels);
                edit.kept.kept_width = pixels.width;
                edit.kept.kept_height = pixels.height;
                *held += qint64(fz_buffer_storage(ctx, edit.replacement, nullptr));
            }
        }
    }
    fz_always(ctx)
    {
        fz_free(ctx, pixels.samples);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, encoded);
        fz_drop_stream(ctx, chain);
        pdf_drop_obj(ctx, dict);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    return looked;
}

// A damaged image, or one too large for the allocator, ends where MuPDF's reading of it ends,
// and the content goes on from there. False when the image could not be looked at.
bool examine_or_pass(fz_context* ctx, pdf_document* doc, fz_stream* stm, pdf_lexbuf* lex, pdf_obj* resources,
                     int64_t start, qint64 allowance, qint64* held, InlineEdits* edits, Lookahead* ahead)
{
    bool looked = true;
    fz_var(looked);
    fz_try(ctx)
    {
        looked = examine_inline_image(ctx, doc, stm, lex, resources, start, allowance, held, edits, ahead);
    }
    fz_catch(ctx)
    {
    }
    return looked;
}

// The content with each edit's bytes replaced, read again from the document.
fz_buffer* edited_content(fz_context* ctx, pdf_document* doc, pdf_obj* contents, const InlineEdits* edits)
{
    fz_stream* source = nullptr;
    fz_buffer* out = nullptr;
    fz_var(source);
    fz_var(out);
    fz_try(ctx)
    {
        source = pdf_open_contents_stream(ctx, doc, contents);
        out = fz_new_buffer(ctx, 1 << 16);
        int64_t position = 0;
        const auto copy_until = [&](int64_t limit, bool keep) {
            while (position < limit) {
                const size_t available = fz_available(ctx, source, size_t(std::min<int64_t>(limit - position, 1 << 16)));
                if (available == 0)
                    break;
                const size_t taken = size_t(std::min<int64_t>(int64_t(available), limit - position));
                if (keep)
                    fz_append_data(ctx, out, source->rp, taken);
                source->rp += taken;
                position += int64_t(taken);
            }
        };
        for (int i = 0; i < edits->count; ++i) {
            const InlineEdit& edit = edits->items[i];
            copy_until(edit.start, true);
            copy_until(edit.end, false);
            if (edit.replacement != nullptr)
                fz_append_buffer(ctx, out, edit.replacement);
            else
                fz_append_byte(ctx, out, ' ');
        }
        copy_until(INT64_MAX, true);
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, source);
    }
    fz_catch(ctx)
    {
        fz_drop_buffer(ctx, out);
        fz_rethrow(ctx);
    }
    return out;
}

// Puts the edited content in place of the old in the document in memory; answers the object
// number of the stream now holding it. A page's array of streams becomes one stream of its own,
// leaving alone the streams it listed, which other pages may list too.
int replace_content(fz_context* ctx, pdf_document* doc, pdf_obj* contents, fz_buffer* content)
{
    if (pdf_is_stream(ctx, contents)) {
        pdf_update_stream(ctx, doc, contents, content, 0);
        return pdf_to_num(ctx, contents);
    }
    pdf_obj* holder = pdf_add_stream(ctx, doc, content, nullptr, 0);
    int number = 0;
    fz_try(ctx)
    {
        while (pdf_array_len(ctx, contents) > 0)
            pdf_array_delete(ctx, contents, 0);
        pdf_array_push(ctx, contents, holder);
        number = pdf_to_num(ctx, holder);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, holder);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    return number;
}

// Looks at each inline image of the content in turn, recording the edits; true when the look
// reached the content's end. A look that ends sooner (its time ran out, or reading the content
// failed) keeps the edits it found until then.
bool walk_inline_images(fz_context* ctx, pdf_document* doc, pdf_obj* contents, pdf_obj* resources, qint64 allowance,
                        WalkTime& time, InlineEdits* edits, ResourceNames* names)
{
    fz_stream* stm = nullptr;
    pdf_lexbuf* lex = nullptr;
    Lookahead ahead{doc, contents, nullptr};
    bool finished = false;
    fz_var(stm);
    fz_var(lex);
    fz_var(finished);
    fz_var(ahead);
    fz_try(ctx)
    {
        stm = pdf_open_contents_stream(ctx, doc, contents);
        lex = static_cast<pdf_lexbuf*>(fz_malloc(ctx, sizeof(pdf_lexbuf)));
        pdf_lexbuf_init(ctx, lex, PDF_LEXBUF_SMALL);
        qint64 held = 0;
        for (int tokens = 0;; ++tokens) {
            if ((tokens & 4095) == 0 && time.past())
                break;
            const pdf_token token = pdf_lex(ctx, stm, lex);
            if (token == PDF_TOK_EOF) {
                finished = true;
                break;
            }
            // The lexer is the interpreter's own: the names it gives are the ones drawn with.
            if (token == PDF_TOK_NAME && names != nullptr)
                note_name(names, lex->scratch, std::strlen(lex->scratch));
            if (token != PDF_TOK_KEYWORD || std::strcmp(lex->scratch, "BI") != 0)
                continue;
            // Reading a picture's data, or reducing it, may take a good part of the budget.
            if (time.past()
                || !examine_or_pass(ctx, doc, stm, lex, resources, fz_tell(ctx, stm) - 2, allowance, &held, edits,
                                    &ahead))
                break;
        }
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, ahead.stm);
        if (lex != nullptr)
            pdf_lexbuf_fin(ctx, lex);
        fz_free(ctx, lex);
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        fz_warn(ctx, "content stream %d: inline images looked at until an error: %s", pdf_to_num(ctx, contents),
                fz_caught_message(ctx));
    }
    return finished;
}

// The object a note about the content names: the stream, or the first of an array of them.
int content_number(fz_context* ctx, pdf_obj* contents)
{
    const int number = pdf_to_num(ctx, contents);
    return number != 0 || !pdf_is_array(ctx, contents) ? number : pdf_to_num(ctx, pdf_array_get(ctx, contents, 0));
}

} // namespace

namespace {
thread_local std::chrono::milliseconds t_look_budget{0}; // 0: the page's time budget
}

LookTimeBudget::LookTimeBudget(std::chrono::milliseconds budget) : _before(t_look_budget)
{
    t_look_budget = std::max(budget, std::chrono::milliseconds(1));
}

LookTimeBudget::~LookTimeBudget()
{
    t_look_budget = _before;
}

std::chrono::milliseconds LookTimeBudget::current()
{
    return t_look_budget.count() > 0 ? t_look_budget : page_time_budget();
}

void note_name(ResourceNames* names, const char* name, size_t length)
{
    if (names->all || names->count == 0)
        return;
    if (std::memchr(name, 0, length) != nullptr) {
        names->all = true;
        return;
    }
    int low = 0;
    int high = names->count;
    while (low < high) {
        const int middle = (low + high) / 2;
        const char* key = names->keys[middle];
        int order = std::strncmp(key, name, length);
        if (order == 0 && key[length] != '\0')
            order = 1;
        if (order == 0) {
            names->used[middle] = 1;
            return;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
}

void note_names_drawn(fz_context* ctx, pdf_document* doc, pdf_obj* contents, RefusedImages* refused,
                      ResourceNames* names)
{
    if ((!pdf_is_stream(ctx, contents) && !pdf_is_array(ctx, contents)) || names->count == 0 || names->all)
        return;
    WalkTime time;
    NameReader reader(names);
    fz_stream* stm = nullptr;
    bool opened = false;
    bool cut = false;
    bool finished = false;
    fz_var(stm);
    fz_var(opened);
    fz_var(cut);
    fz_var(finished);
    fz_try(ctx)
    {
        stm = pdf_open_contents_stream(ctx, doc, contents);
        opened = true;
        for (;;) {
            const size_t available = fz_available(ctx, stm, 1 << 16);
            if (available == 0) {
                reader.finish();
                break;
            }
            reader.feed(stm->rp, available);
            stm->rp += available;
            if (names->all)
                break;
            if (time.past()) {
                cut = true;
                break;
            }
        }
        finished = !cut;
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        finished = !opened;
    }
    if (!finished) {
        if (refused->unexamined++ == 0)
            refused->first_unexamined_xref = content_number(ctx, contents);
        if (cut)
            ++refused->out_of_time;
    }
}

void bound_inline_images(fz_context* ctx, pdf_document* doc, pdf_obj* contents, pdf_obj* resources, qint64 allowance,
                         RefusedImages* refused, ResourceNames* names)
{
    if (!pdf_is_stream(ctx, contents) && !pdf_is_array(ctx, contents))
        return;
    WalkTime time;
    fz_stream* stm = nullptr;
    fz_buffer* content = nullptr;
    InlineEdits edits{nullptr, 0, 0};
    bool opened = false;
    bool finished = false;
    bool out_of_time = false;
    int holder = content_number(ctx, contents);
    NameReader reader(names);
    const bool read_names = names != nullptr && names->count > 0;
    fz_var(stm);
    fz_var(content);
    fz_var(edits);
    fz_var(opened);
    fz_var(finished);
    fz_var(out_of_time);
    fz_var(holder);
    fz_try(ctx)
    {
        stm = pdf_open_contents_stream(ctx, doc, contents);
        opened = true;
        bool cut = false;
        const bool candidate = may_hold_inline_image(ctx, stm, time, &cut, read_names ? &reader : nullptr);
        fz_drop_stream(ctx, stm);
        stm = nullptr;
        if (cut) {
            fz_warn(ctx, "content stream %d: looked for inline images until the page's time budget ran out", holder);
            out_of_time = true;
        } else if (candidate
                   && !walk_inline_images(ctx, doc, contents, resources, allowance, time, &edits,
                                          read_names ? names : nullptr)) {
            cut = true;
            out_of_time = time.past();
        }
        if (edits.count > 0) {
            reserve_kept_images(ctx, refused, edits.count);
            fz_try(ctx)
            {
                content = edited_content(ctx, doc, contents, &edits);
            }
            fz_catch(ctx)
            {
                // No room for the reduced pictures: they are left out instead, which takes none.
                for (int i = 0; i < edits.count; ++i) {
                    fz_drop_buffer(ctx, edits.items[i].replacement);
                    edits.items[i].replacement = nullptr;
                    edits.items[i].kept.kept_width = edits.items[i].kept.kept_height = 0;
                }
                content = edited_content(ctx, doc, contents, &edits);
            }
            holder = replace_content(ctx, doc, contents, content);
            for (int i = 0; i < edits.count; ++i) {
                KeptImage kept = edits.items[i].kept;
                kept.xref = holder;
                kept.inline_number = i + 1;
                if (edits.items[i].replacement != nullptr) {
                    ++refused->reduced;
                } else if (refused->count++ == 0) {
                    refused->first_xref = holder;
                    refused->first_bytes = edits.items[i].bytes;
                }
                refused->kept[refused->kept_count++] = kept;
            }
        }
        finished = !cut;
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, content);
        drop_inline_edits(ctx, &edits);
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        fz_warn(ctx, "content stream %d: inline images not looked at: %s", holder, fz_caught_message(ctx));
        // Content that cannot be opened is not drawn either; the walk goes on to the page's other
        // streams and images.
        finished = !opened;
    }
    if (!finished) {
        if (refused->unexamined++ == 0)
            refused->first_unexamined_xref = holder;
        if (out_of_time)
            ++refused->out_of_time;
    }
}

} // namespace velmoran::pdf::detail
