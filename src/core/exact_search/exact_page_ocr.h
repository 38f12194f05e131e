#pragma once

// The page-OCR seam: the page OCR that indexing and live scans call for scanned pages (the real
// one by default, a stand-in in tests), and the test of whether a page needs it.

#include "core/search_engine.h"
#include "pdf/pdf_document.h"

namespace velmoran::exact_search {

// Never throws: a failure of the page OCR counts as empty text.
PageOcrText run_page_ocr(const QString& path, int page_index, const QString& language,
                         const CancelCallback& should_cancel);
// Page OCR is tried on a page that shows an image and has too little native text.
bool page_needs_ocr(const pdf::PdfPage& page, const QString& normalized_native, int min_native_chars);

} // namespace velmoran::exact_search
