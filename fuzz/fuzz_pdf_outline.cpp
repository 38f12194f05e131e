// The outline and the document information.

#include "fuzz_support.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::with_document(data, size, [](const pdf::PdfDocument& document) {
        const std::vector<pdf::OutlineEntry> entries = document.outline();
        int previous_level = 0;
        for (const pdf::OutlineEntry& entry : entries) {
            // Starting from 0 forces the first entry to level 1. Levels 1, 2, 3, 1 pass, while 1,
            // 3 fails for skipping a level.
            FUZZ_CHECK(entry.level >= 1 && entry.level <= 256 && entry.level <= previous_level + 1);
            FUZZ_CHECK(entry.page_index >= -1 && entry.page_index < document.page_count());
            previous_level = entry.level;
        }
        // The result is dropped; the call just has to survive damaged input.
        document.metadata();
    });
    return 0;
}
