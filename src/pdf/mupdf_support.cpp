#include "pdf/mupdf_support.h"

#include "core/log.h"

#include <QFile>
#include <QFileInfo>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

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

} // namespace

fz_context* new_context()
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx == nullptr)
        throw PdfError(PdfErrorKind::Failed, QStringLiteral("MuPDF could not create a context"));
    fz_set_warning_callback(ctx, route_message, WARNING_KIND);
    fz_set_error_callback(ctx, route_message, ERROR_KIND);
    return ctx;
}

void drop_context(fz_context* ctx)
{
    fz_drop_context(ctx);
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

pdf_document* open_pdf(fz_context* ctx, const QString& path)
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
        doc = pdf_open_document(ctx, file_name);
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
