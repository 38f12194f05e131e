#include "pdf/mupdf_support.h"

#include "core/log.h"
#include "pdf/page_budget.h"

#include <QFile>
#include <QFileInfo>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmoran::pdf::detail {

namespace {

const Logger mupdf_support_log(QStringLiteral("pdf.mupdf"));

// MuPDF reports through these callbacks from inside its own C frames: nothing may escape them.
void route_message(void* user, const char* message) noexcept
{
    try {
        const char* kind = static_cast<const char*>(user);
        mupdf_support_log.debug(QStringLiteral("MuPDF %1: %2").arg(QLatin1String(kind), QString::fromUtf8(message)));
    } catch (...) {
    }
}

char WARNING_KIND[] = "warning";
char ERROR_KIND[] = "error";

// A PDF names itself "%PDF-" within its first kilobyte; MuPDF repairs files without it, so the
// marker only decides how a failed open is reported.
bool has_pdf_marker(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(1024).contains("%PDF-");
}

std::atomic<qint64> g_memory_budget{qint64(512) << 20};

// Every block carries in front of it the bytes it holds (what the budget counts for it) and the
// bytes its owner asked for, so a free knows what it gives back and a reallocation whether the
// block grows. 16 bytes keep the block as aligned as malloc's own.
constexpr size_t BLOCK_HEADER = 16;

struct BlockSizes {
    size_t held;
    size_t asked;
};
static_assert(sizeof(BlockSizes) <= BLOCK_HEADER);

BlockSizes sizes_of(void* pointer)
{
    BlockSizes sizes{};
    std::memcpy(&sizes, static_cast<unsigned char*>(pointer) - BLOCK_HEADER, sizeof(sizes));
    return sizes;
}

void* with_sizes(void* block, size_t held, size_t asked)
{
    const BlockSizes sizes{held, asked};
    std::memcpy(block, &sizes, sizeof(sizes));
    return static_cast<unsigned char*>(block) + BLOCK_HEADER;
}

// Counts `bytes` more against the budget; false (and nothing counted) when they do not fit.
bool reserve_bytes(MemoryBudget* budget, size_t bytes)
{
    if (bytes > size_t(budget->limit) || budget->live.fetch_add(qint64(bytes)) + qint64(bytes) > budget->limit) {
        if (bytes <= size_t(budget->limit))
            budget->live.fetch_sub(qint64(bytes));
        return false;
    }
    return true;
}

void* budget_malloc(void* user, size_t size)
{
    auto* budget = static_cast<MemoryBudget*>(user);
    if (!reserve_bytes(budget, size)) {
        budget->refused = true;
        return nullptr;
    }
    void* block = std::malloc(size + BLOCK_HEADER);
    if (block == nullptr) {
        budget->live.fetch_sub(qint64(size));
        return nullptr;
    }
    return with_sizes(block, size, size);
}

void budget_free(void* user, void* pointer)
{
    if (pointer == nullptr)
        return;
    static_cast<MemoryBudget*>(user)->live.fetch_sub(qint64(sizes_of(pointer).held));
    std::free(static_cast<unsigned char*>(pointer) - BLOCK_HEADER);
}

// MuPDF grows some arrays by a fixed step (a text span by 36 glyphs): one long text operator
// asks for thousands of reallocations of one block. A block that grows is given half as much
// again as asked, so the bytes moved stay linear in its final size and most growth needs no move
// at all; the budget counts what the block holds, and near the cap only what was asked is taken.
// A block that shrinks gives back what it no longer needs.
void* budget_realloc(void* user, void* pointer, size_t size)
{
    if (pointer == nullptr)
        return budget_malloc(user, size);
    if (size == 0) {
        budget_free(user, pointer);
        return nullptr;
    }
    auto* budget = static_cast<MemoryBudget*>(user);
    const BlockSizes sizes = sizes_of(pointer);
    void* block = static_cast<unsigned char*>(pointer) - BLOCK_HEADER;
    if (size >= sizes.asked && size <= sizes.held)
        return with_sizes(block, sizes.held, size);
    size_t held = size;
    if (size > sizes.held) {
        const size_t roomy = std::max(size, sizes.held + sizes.held / 2);
        if (roomy > size && reserve_bytes(budget, roomy - sizes.held)) {
            held = roomy;
        } else if (!reserve_bytes(budget, size - sizes.held)) {
            budget->refused = true;
            return nullptr; // the old block stays, as realloc leaves it
        }
    }
    void* moved = std::realloc(block, held + BLOCK_HEADER);
    if (moved == nullptr) {
        if (held > sizes.held)
            budget->live.fetch_sub(qint64(held - sizes.held));
        return nullptr;
    }
    if (held < sizes.held)
        budget->live.fetch_sub(qint64(sizes.held - held));
    return with_sizes(moved, held, size);
}

} // namespace

MemoryBudget* memory_budget_of(fz_context* ctx)
{
    return static_cast<MemoryBudget*>(ctx->alloc.user);
}

fz_context* new_context()
{
    return new_context(document_memory_budget());
}

fz_context* new_context(qint64 limit)
{
    // MuPDF holds everything a document needs (objects, fonts, decoded images, display lists)
    // in memory it allocates through the context: a cap there bounds what one hostile file can
    // take, whichever page or step asks for it. Past the cap MuPDF first empties its store, then
    // fails the step with an out-of-memory error.
    auto* budget = new MemoryBudget();
    budget->limit = limit;
    const fz_alloc_context allocator{budget, budget_malloc, budget_realloc, budget_free};
    // The store keeps decoded images and fonts for reuse; a quarter of the cap leaves the rest
    // to the page at hand.
    const size_t store = std::min<qint64>(limit / 4, FZ_STORE_DEFAULT);
    fz_context* ctx = fz_new_context(&allocator, nullptr, store);
    if (ctx == nullptr) {
        delete budget;
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("MuPDF could not create a context"));
    }
    fz_set_warning_callback(ctx, route_message, WARNING_KIND);
    fz_set_error_callback(ctx, route_message, ERROR_KIND);
    return ctx;
}

void drop_context(fz_context* ctx)
{
    if (ctx == nullptr)
        return;
    MemoryBudget* budget = memory_budget_of(ctx);
    fz_drop_context(ctx);
    delete budget;
}

void CaughtError::capture(fz_context* ctx)
{
    failed = true;
    code = fz_caught(ctx);
    const char* text = fz_caught_message(ctx);
    std::strncpy(message, text != nullptr ? text : "", sizeof(message) - 1);
    message[sizeof(message) - 1] = '\0';
}

void CaughtError::raise(PdfErrorKind kind) const
{
    throw PdfError(kind, text());
}

#ifndef _WIN32
namespace {

// A read-only file stream whose buffer is a large block of the file: a seek that lands inside
// the block moves within it, so walking objects that lie near each other reads the file once per
// block rather than once per object.
constexpr std::size_t READ_AHEAD_BYTES = 256 * 1024;

struct ReadAheadFile {
    int fd = -1;
    int64_t size = 0;
    int64_t block_start = 0; // the file offset of buffer[0]
    std::size_t block_length = 0;
    unsigned char* buffer = nullptr;
};

// MuPDF's stream keeps `pos` as the file offset of `wp`, the end of what is buffered.
int next_read_ahead(fz_context* ctx, fz_stream* stm, size_t)
{
    auto* state = static_cast<ReadAheadFile*>(stm->state);
    ssize_t n;
    do {
        n = ::pread(state->fd, state->buffer, READ_AHEAD_BYTES, static_cast<off_t>(stm->pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
    state->block_start = stm->pos;
    state->block_length = static_cast<std::size_t>(n);
    stm->rp = state->buffer;
    stm->wp = state->buffer + n;
    stm->pos += n;
    if (n == 0)
        return EOF;
    return *stm->rp++;
}

void seek_read_ahead(fz_context* ctx, fz_stream* stm, int64_t offset, int whence)
{
    auto* state = static_cast<ReadAheadFile*>(stm->state);
    // fz_seek has turned a seek from the current position into one from the start.
    const int64_t target = whence == SEEK_END ? state->size + offset : offset;
    if (target < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek: negative offset");
    const int64_t block_end = state->block_start + static_cast<int64_t>(state->block_length);
    if (state->block_length > 0 && target >= state->block_start && target <= block_end) {
        stm->rp = state->buffer + (target - state->block_start);
        stm->wp = state->buffer + state->block_length;
        stm->pos = block_end;
        return;
    }
    state->block_length = 0;
    stm->rp = state->buffer;
    stm->wp = state->buffer;
    stm->pos = target;
}

void drop_read_ahead(fz_context* ctx, void* opaque)
{
    auto* state = static_cast<ReadAheadFile*>(opaque);
    ::close(state->fd);
    fz_free(ctx, state->buffer);
    fz_free(ctx, state);
}

// Throws a MuPDF error; from here on the stream owns the file.
fz_stream* open_read_ahead_stream(fz_context* ctx, const char* file_name)
{
    const int fd = ::open(file_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot open %s: %s", file_name, std::strerror(errno));
    struct stat info {};
    ReadAheadFile* state = nullptr;
    fz_var(state);
    fz_try(ctx)
    {
        if (::fstat(fd, &info) != 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read %s: %s", file_name, std::strerror(errno));
        state = static_cast<ReadAheadFile*>(fz_calloc(ctx, 1, sizeof(ReadAheadFile)));
        state->fd = fd;
        state->size = static_cast<int64_t>(info.st_size);
        state->buffer = static_cast<unsigned char*>(fz_malloc(ctx, READ_AHEAD_BYTES));
    }
    fz_catch(ctx)
    {
        if (state)
            fz_free(ctx, state);
        ::close(fd);
        fz_rethrow(ctx);
    }
    // On failure fz_new_stream drops the state itself, which closes the file.
    fz_stream* stream = fz_new_stream(ctx, state, next_read_ahead, drop_read_ahead);
    stream->seek = seek_read_ahead;
    return stream;
}

} // namespace
#endif

pdf_document* open_pdf(fz_context* ctx, const QString& path, bool read_ahead)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw PdfError(PdfErrorKind::Unreadable, QStringLiteral("No such file: %1").arg(path));
    if (!info.isFile() || !info.isReadable())
        throw PdfError(PdfErrorKind::Unreadable, QStringLiteral("Cannot read file: %1").arg(path));

    const QByteArray encoded = QFile::encodeName(path);
    const char* file_name = encoded.constData();
    pdf_document* doc = nullptr;
    int pages = 0;
    int needs_password = 0;
    CaughtError error;
    fz_var(doc);
    fz_var(file_name);
    fz_var(pages);
    fz_var(needs_password);
    fz_try(ctx)
    {
#ifndef _WIN32
        if (read_ahead) {
            fz_stream* stream = open_read_ahead_stream(ctx, file_name);
            fz_try(ctx)
            {
                doc = pdf_open_document_with_stream(ctx, stream);
            }
            fz_always(ctx)
            {
                fz_drop_stream(ctx, stream);
            }
            fz_catch(ctx)
            {
                fz_rethrow(ctx);
            }
        } else
#endif
        {
            Q_UNUSED(read_ahead);
            doc = pdf_open_document(ctx, file_name);
        }
        needs_password = pdf_needs_password(ctx, doc);
        // Counting walks the page tree, which is where a damaged file usually gives up.
        if (!needs_password)
            pages = pdf_count_pages(ctx, doc);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed) {
        if (doc != nullptr)
            fz_drop_document(ctx, &doc->super);
        error.raise(has_pdf_marker(path) ? PdfErrorKind::Damaged : PdfErrorKind::NotPdf);
    }
    if (needs_password) {
        fz_drop_document(ctx, &doc->super);
        throw PdfError(PdfErrorKind::PasswordRequired,
                       QStringLiteral("The document is encrypted and needs a password"));
    }
    if (pages == 0 && !has_pdf_marker(path)) {
        // Repair finds stray "obj" words in all sorts of files; without the marker and without a
        // single page it was never a PDF.
        fz_drop_document(ctx, &doc->super);
        throw PdfError(PdfErrorKind::NotPdf, QStringLiteral("Not a PDF file: %1").arg(path));
    }
    return doc;
}

struct VisitedObjects {
    pdf_mark_bits* marks;
};

VisitedObjects* new_visited(fz_context* ctx, pdf_document* doc)
{
    pdf_mark_bits* marks = pdf_new_mark_bits(ctx, doc);
    VisitedObjects* visited = nullptr;
    fz_var(visited);
    fz_try(ctx)
    {
        visited = static_cast<VisitedObjects*>(fz_malloc(ctx, sizeof(VisitedObjects)));
        visited->marks = marks;
    }
    fz_catch(ctx)
    {
        pdf_drop_mark_bits(ctx, marks);
        fz_rethrow(ctx);
    }
    return visited;
}

void drop_visited(fz_context* ctx, VisitedObjects* visited)
{
    if (visited == nullptr)
        return;
    pdf_drop_mark_bits(ctx, visited->marks);
    fz_free(ctx, visited);
}

namespace {

struct TreeFrame {
    pdf_obj* node;
    int next_kid;
    int found_at_entry;
    int64_t claimed;
};

struct TreeStack {
    TreeFrame* items;
    int count;
    int capacity;
};

void push_frame(fz_context* ctx, TreeStack* stack, const TreeFrame& frame)
{
    if (stack->count == stack->capacity) {
        const int capacity = stack->capacity == 0 ? 32 : stack->capacity * 2;
        stack->items = static_cast<TreeFrame*>(fz_realloc(ctx, stack->items, sizeof(TreeFrame) * capacity));
        stack->capacity = capacity;
    }
    stack->items[stack->count++] = frame;
}

// A kid is an inner node of the tree the way MuPDF's own page lookup decides it, so a kid the
// walk counts as a page is one MuPDF loads (and draws, blank when it is no page at all).
bool is_pages_node(fz_context* ctx, pdf_obj* kid)
{
    pdf_obj* type = pdf_dict_get(ctx, kid, PDF_NAME(Type));
    if (type != nullptr)
        return pdf_name_eq(ctx, type, PDF_NAME(Pages)) != 0;
    return pdf_dict_get(ctx, kid, PDF_NAME(Kids)) != nullptr && pdf_dict_get(ctx, kid, PDF_NAME(MediaBox)) == nullptr;
}

// A page object listed again in the tree is a page again, as MuPDF counts it: writers that merge
// identical objects list a book's identical blank pages as one object, many times. Only when the
// repeats outnumber the distinct pages, and this many, is the tree taken for what it then is (a
// few bytes a listing, millions of pages from one), and every page counts once.
constexpr int REPEATED_PAGES_KEPT = 1000;

// A page of a real document costs its file hundreds of bytes at the least: its own content
// stream, compressed, with the stream's framing, its entry in the cross-reference table and its
// dictionary (the densest of Debian's documentation PDFs spend a kilobyte a page). Page objects
// packed in compressed object streams that share one content cost ten bytes each, and a few
// megabytes then hold hundreds of thousands of them, each to be laid out, measured and read. Past
// this many pages, a file keeps as many distinct pages as it has bytes for at the second rate.
constexpr int PAGES_ALWAYS_KEPT = 10'000;
constexpr qint64 BYTES_PER_KEPT_PAGE = 256;

// Pages per node of a tree settled in memory.
constexpr int SETTLED_NODE_PAGES = 1000;

int distinct_pages_kept(qint64 file_bytes)
{
    if (file_bytes <= 0)
        return PAGE_COUNT_LIMIT;
    return int(std::clamp<qint64>(file_bytes / BYTES_PER_KEPT_PAGE, PAGES_ALWAYS_KEPT, PAGE_COUNT_LIMIT));
}

struct FoundPages {
    pdf_obj* listed;   // every page listing, in order
    pdf_obj* distinct; // each page object once, where it was first listed
    int listed_count;
    int distinct_count;
    int distinct_limit; // the walk ends before a page object past this many
    int cut;            // it did
    unsigned char* holding; // a bit by object number: a node walked to its end that held pages
    int holding_len;        // object numbers the bits cover
    int renamed;            // such a node was named again: its pages are listed again, not walked
};

void mark_holding(fz_context* ctx, FoundPages* pages, pdf_obj* node)
{
    const int num = pdf_is_indirect(ctx, node) ? pdf_to_num(ctx, node) : 0;
    if (num > 0 && num < pages->holding_len)
        pages->holding[num >> 3] |= (unsigned char)(1u << (num & 7));
}

bool held_pages(fz_context* ctx, const FoundPages* pages, pdf_obj* node)
{
    const int num = pdf_is_indirect(ctx, node) ? pdf_to_num(ctx, node) : 0;
    return num > 0 && num < pages->holding_len && (pages->holding[num >> 3] & (1u << (num & 7))) != 0;
}

// Walks the tree under `root`, each node once, pushing the pages found onto `pages`. Clears
// `*honest` when any node's /Count differs from the pages listed under it or a node is reached
// twice; sets `pages->renamed` when a node that held pages is named again other than by one of
// its own kids (a loop, which lists nothing more). Plain C inside the caller's fz_try; the stack
// and the bits are the caller's to free.
void walk_page_tree(fz_context* ctx, pdf_obj* root, VisitedObjects* visited, FoundPages* pages, TreeStack* stack,
                    int* honest)
{
    int& found = pages->listed_count;
    seen_before(ctx, visited, root);
    push_frame(ctx, stack, TreeFrame{root, 0, 0, pdf_to_int64(ctx, pdf_dict_get(ctx, root, PDF_NAME(Count)))});
    while (stack->count > 0) {
        TreeFrame* top = &stack->items[stack->count - 1];
        pdf_obj* kids = pdf_dict_get(ctx, top->node, PDF_NAME(Kids));
        if (top->next_kid >= pdf_array_len(ctx, kids)) {
            if (top->claimed != int64_t(found - top->found_at_entry))
                *honest = 0;
            if (found > top->found_at_entry)
                mark_holding(ctx, pages, top->node);
            --stack->count;
            continue;
        }
        pdf_obj* kid = pdf_array_get(ctx, kids, top->next_kid++);
        // A page whose object is gone (a file cut short) still holds its place: it loads blank,
        // and the pages around it keep their numbers.
        const bool gone = pdf_is_indirect(ctx, kid) && pdf_to_num(ctx, kid) >= visited->marks->len;
        if (!gone && is_pages_node(ctx, kid)) {
            // A node named twice, or named by one of its own pages, is walked once. A viewer
            // shows a shared node's pages again each time it is named (ten nodes that each name
            // the next ten times are ten million pages of one page object), and those listings
            // are left out here; a node still being walked is named by its own kids, a loop.
            if (seen_before(ctx, visited, kid)) {
                *honest = 0;
                if (held_pages(ctx, pages, kid))
                    pages->renamed = 1;
                continue;
            }
            push_frame(ctx, stack, TreeFrame{kid, 0, found, pdf_to_int64(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Count)))});
        } else if (found < PAGE_COUNT_LIMIT) {
            if (gone || !seen_before(ctx, visited, kid)) {
                // Nothing past here is looked at: the objects of the rest are never loaded.
                if (pages->distinct_count >= pages->distinct_limit) {
                    pages->cut = 1;
                    *honest = 0;
                    stack->count = 0;
                    return;
                }
                pdf_array_push(ctx, pages->distinct, kid);
                ++pages->distinct_count;
            }
            pdf_array_push(ctx, pages->listed, kid);
            ++found;
        }
    }
}

} // namespace

int settle_page_tree(fz_context* ctx, pdf_document* doc, bool* left_out)
{
    int found = -1;
    int honest = 1;
    FoundPages pages{nullptr, nullptr, 0, 0, distinct_pages_kept(doc->file_size), 0, nullptr, 0, 0};
    VisitedObjects* visited = nullptr;
    TreeStack stack{nullptr, 0, 0};
    CaughtError error;
    fz_var(found);
    fz_var(honest);
    fz_var(pages);
    fz_var(visited);
    fz_var(stack);
    fz_try(ctx)
    {
        pdf_obj* catalog = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
        pdf_obj* root = pdf_dict_get(ctx, catalog, PDF_NAME(Pages));
        if (pdf_is_dict(ctx, root)) {
            visited = new_visited(ctx, doc);
            pages.listed = pdf_new_array(ctx, doc, 16);
            pages.distinct = pdf_new_array(ctx, doc, 16);
            pages.holding_len = std::max(0, pdf_xref_len(ctx, doc));
            pages.holding = static_cast<unsigned char*>(fz_calloc(ctx, size_t(pages.holding_len) / 8 + 1, 1));
            walk_page_tree(ctx, root, visited, &pages, &stack, &honest);
            pdf_obj* leaves = pages.listed;
            found = pages.listed_count;
            const int repeats = pages.listed_count - pages.distinct_count;
            if (repeats > std::max(pages.distinct_count, REPEATED_PAGES_KEPT)) {
                leaves = pages.distinct;
                found = pages.distinct_count;
                honest = 0;
            }
            if (!honest) {
                // What MuPDF looks pages up by is the tree's counts: a tree that lies about them
                // is replaced, in memory only, by one holding the pages found, in order. The
                // pages keep their own /Parent, so what they inherit stays as it was.
                pdf_obj* settled = pdf_new_dict(ctx, doc, 3);
                pdf_dict_put_drop(ctx, catalog, PDF_NAME(Pages), settled);
                pdf_dict_put(ctx, settled, PDF_NAME(Type), PDF_NAME(Pages));
                pdf_dict_put_int(ctx, settled, PDF_NAME(Count), found);
                if (found <= SETTLED_NODE_PAGES) {
                    pdf_dict_put(ctx, settled, PDF_NAME(Kids), leaves);
                } else {
                    // A lookup walks a node's kids one by one: one node of every page would make
                    // loading each page cost time in its number, and reading them all quadratic.
                    pdf_obj* nodes = pdf_dict_put_array(ctx, settled, PDF_NAME(Kids), found / SETTLED_NODE_PAGES + 1);
                    for (int first = 0; first < found; first += SETTLED_NODE_PAGES) {
                        const int count = std::min(SETTLED_NODE_PAGES, found - first);
                        pdf_obj* node = pdf_array_push_dict(ctx, nodes, 3);
                        pdf_dict_put(ctx, node, PDF_NAME(Type), PDF_NAME(Pages));
                        pdf_dict_put_int(ctx, node, PDF_NAME(Count), count);
                        pdf_obj* kids = pdf_dict_put_array(ctx, node, PDF_NAME(Kids), count);
                        for (int i = first; i < first + count; ++i)
                            pdf_array_push(ctx, kids, pdf_array_get(ctx, leaves, i));
                    }
                }
            }
        }
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, pages.listed);
        pdf_drop_obj(ctx, pages.distinct);
        drop_visited(ctx, visited);
        fz_free(ctx, stack.items);
        fz_free(ctx, pages.holding);
    }
    fz_catch(ctx)
    {
        error.capture(ctx);
    }
    if (error.failed)
        throw PdfError(PdfErrorKind::Damaged, error.text());
    // Pages past the bound, repeats counted once and the pages of a node named again are left
    // out; so may be listings past the page count limit, which the walk passes by.
    *left_out = pages.cut || pages.renamed || (found >= 0 && found < pages.listed_count)
                || pages.listed_count >= PAGE_COUNT_LIMIT;
    if (pages.renamed)
        mupdf_support_log.warning(QStringLiteral("The page tree names a node of pages more than once; its pages are "
                                                 "read once and their further listings left out"));
    if (pages.cut)
        mupdf_support_log.warning(QStringLiteral("The page tree names more than %1 page objects, more than a file of %2 "
                                                 "bytes holds real pages for; the pages after them are left out")
                                      .arg(pages.distinct_limit)
                                      .arg(doc->file_size));
    return found;
}

DrawnAs drawn_as(fz_context* ctx, pdf_obj* xobject)
{
    pdf_obj* subtype = pdf_dict_get(ctx, xobject, PDF_NAME(Subtype));
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Form))) {
        pdf_obj* second = pdf_dict_get(ctx, xobject, PDF_NAME(Subtype2));
        if (second != nullptr)
            subtype = second;
    }
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Form)))
        return DrawnAs::Form;
    return pdf_name_eq(ctx, subtype, PDF_NAME(Image)) ? DrawnAs::Image : DrawnAs::Nothing;
}

bool seen_before(fz_context* ctx, VisitedObjects* visited, pdf_obj* obj)
{
    if (!pdf_is_indirect(ctx, obj))
        return false;
    const int num = pdf_to_num(ctx, obj);
    if (num <= 0 || num >= visited->marks->len)
        return true;
    return pdf_mark_bits_set(ctx, visited->marks, obj) != 0;
}

} // namespace velmoran::pdf::detail

namespace velmoran::pdf {

qint64 document_memory_budget()
{
    return detail::g_memory_budget.load();
}

void set_document_memory_budget(qint64 bytes)
{
    detail::g_memory_budget = std::max<qint64>(qint64(16) << 20, bytes);
}

} // namespace velmoran::pdf
