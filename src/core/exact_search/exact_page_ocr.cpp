// The page-OCR seam of indexing and live scans.

#include "core/exact_search/exact_page_ocr.h"

#include "core/exact_search/exact_search_support.h"
#include "core/ocr_core.h"

#include <QMutex>

#include <memory>

namespace velmoran::exact_search {

using pdf::PdfDocument;
using pdf::PdfPage;

namespace {

// Runs OCR on one page through a replaceable function and decides whether a page needs it. The
// function sits in a static slot behind one mutex: set_page_ocr swaps it, and run_page_ocr takes a
// shared copy for one call, using recognise_page when the slot is empty. A std::exception ends
// here, as empty text or as a page that needs no OCR.
QMutex& page_ocr_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<const PageOcrFunction>& page_ocr_slot()
{
    static std::shared_ptr<const PageOcrFunction> slot;
    return slot;
}

// Indexing and the live scan read scanned pages at this scale with the early-stopping profile.
PageOcrText recognise_page(const QString& path, int page_index, const QString& language,
                           const CancelCallback& should_cancel)
{
    // Declared before the page, so it is destroyed after it.
    const PdfDocument document = PdfDocument::open(path);
    const PdfPage page = document.page(page_index);
    const PageOCRResult result = extract_page_ocr_text(&page, path, page_index, language, 3.1,
                                                       QStringLiteral("balanced"), should_cancel);
    return {result.ocr_text, result.lang_string, result.detected_scripts, result.fallback_used, result.no_pass_ran};
}

} // namespace

PageOcrText run_page_ocr(const QString& path, int page_index, const QString& language,
                         const CancelCallback& should_cancel)
{
    std::shared_ptr<const PageOcrFunction> function;
    {
        // Held just to copy the pointer: slow OCR then blocks neither other pages nor a swap, and
        // the copy keeps a replaced function alive until this call returns.
        QMutexLocker lock(&page_ocr_mutex());
        function = page_ocr_slot();
    }
    if (!function || !*function)
        function = std::make_shared<const PageOcrFunction>(recognise_page);
    try {
        // An empty callback becomes one that answers false, so the OCR function can call it
        // untested.
        return (*function)(path, page_index, language, should_cancel ? should_cancel : CancelCallback([] { return false; }));
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Warning, QStringLiteral("Page OCR failed for %1 page %2").arg(path).arg(page_index), e);
        return {};
    }
}

bool page_needs_ocr(const PdfPage& page, const QString& normalized_native, int min_native_chars)
{
    try {
        return should_ocr_page(&page, normalized_native, std::nullopt, min_native_chars);
    } catch (const std::exception&) {
        // A failed test leaves the page out of OCR.
        return false;
    }
}

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

void SearchEngine::set_page_ocr(PageOcrFunction page_ocr)
{
    QMutexLocker lock(&page_ocr_mutex());
    // An empty function clears the slot, which brings recognise_page back from the next call on.
    page_ocr_slot() = page_ocr ? std::make_shared<const PageOcrFunction>(std::move(page_ocr)) : nullptr;
}

} // namespace velmoran
