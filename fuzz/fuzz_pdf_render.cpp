// Rendering of the first pages at the viewer's usual scales.

#include "fuzz_support.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::with_document(data, size, [](const pdf::PdfDocument& document) {
        for (const int index : fuzz::sample_pages(document, 1)) {
            for (const double scale : {0.1, 1.0}) {
                // A refusal at one scale must not keep the other from being tried.
                try {
                    const QImage image = document.page(index).render(scale);
                    FUZZ_CHECK(image.format() == QImage::Format_RGB888);
                    // Widening to 64 bits before multiplying keeps a huge image from overflowing
                    // int and slipping under the limit of 50 million pixels.
                    FUZZ_CHECK(static_cast<qint64>(image.width()) * image.height() <= 50'000'000);
                } catch (const pdf::PdfError&) {
                }
            }
        }
    });
    return 0;
}
