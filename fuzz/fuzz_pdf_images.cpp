// The image list of the first pages: image XObjects of the page and of the forms it draws.

#include "fuzz_support.h"

#include <set>

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::with_document(data, size, [](const pdf::PdfDocument& document) {
        for (const int index : fuzz::sample_pages(document)) {
            try {
                const std::vector<pdf::PageImage> images = document.page(index).images();
                std::set<int> xrefs;
                for (const pdf::PageImage& image : images)
                    FUZZ_CHECK(image.xref == 0 || xrefs.insert(image.xref).second);
            } catch (const pdf::PdfError&) {
            }
        }
    });
    return 0;
}
