#pragma once

// Shared pieces of the MuPDF adapter; private to src/pdf/. MuPDF types are only forward-declared
// here, the headers stay in the .cpp files.

#include "pdf/pdf_types.h"

#include <QString>

#include <vector>

struct fz_context;
struct pdf_document;
struct pdf_obj;

namespace velmoran::pdf::detail {

// A fresh, independent MuPDF context (own allocator state, store and caches, no locks) whose
// warnings and errors go to the debug log. Throws PdfError when MuPDF cannot make one.
fz_context* new_context();
void drop_context(fz_context* ctx);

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
// NotPdf, Damaged, PasswordRequired). The caller drops the returned document.
pdf_document* open_pdf(fz_context* ctx, const QString& path);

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

// Rules of the document's /PageLabels number tree, ordered by start page.
std::vector<PageLabelRule> read_page_label_rules(fz_context* ctx, pdf_document* doc);

} // namespace velmoran::pdf::detail
