// Opening: the cross-reference table, repair, encryption and the page tree.

#include "fuzz_support.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::with_document(data, size, [](const pdf::PdfDocument& document) {
        FUZZ_CHECK(document.page_count() >= 0);
        for (const int index : fuzz::sample_pages(document)) {
            try {
                // Damage may make any of these calls throw; the try sits inside the loop, so the
                // next sampled page still runs.
                const QSizeF size = document.page_size(index);
                FUZZ_CHECK(size.width() >= 0 && size.height() >= 0);
                const int rotation = document.page_rotation(index);
                FUZZ_CHECK(rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270);
                const pdf::PdfPage page = document.page(index);
                FUZZ_CHECK(page.index() == index);
            } catch (const pdf::PdfError& failure) {
                // Sampled indexes all lie below page_count(), so an out-of-range refusal here
                // would mean that the count and the page lookup disagree.
                FUZZ_CHECK(failure.kind() != pdf::PdfErrorKind::PageOutOfRange);
            }
        }
        // Indexes outside the document are refused, never read.
        for (const int index : {-1, document.page_count()}) {
            try {
                document.page(index);
                // Reached only if page() returned; the check aborts instead of throwing, so the
                // handler below cannot swallow it.
                FUZZ_CHECK(false);
            } catch (const pdf::PdfError& failure) {
                FUZZ_CHECK(failure.kind() == pdf::PdfErrorKind::PageOutOfRange);
            }
        }
    });
    return 0;
}
