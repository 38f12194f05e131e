// Structured text, words, plain text and search of the first pages.

#include "fuzz_support.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::with_document(data, size, [](const pdf::PdfDocument& document) {
        for (const int index : fuzz::sample_pages(document, 2)) {
            try {
                const pdf::PdfPage page = document.page(index);
                // Kept until the end though unread: producing it is the test.
                const pdf::TextPage text_page = page.text_page();
                const std::vector<pdf::Word> words = page.words();
                for (const pdf::Word& word : words)
                    FUZZ_CHECK(!word.text.isEmpty());
                const QString text = page.text();
                // The guard is needed because front() on an empty vector is undefined. A word
                // taken from the page gives the search text that the page itself yielded.
                if (!words.empty())
                    page.search(words.front().text);
                // Runs for pages without words too, so search also meets empty pages.
                page.search(QStringLiteral("the"));
                (void)text_page;
                (void)text;
            } catch (const pdf::PdfError&) {
            }
        }
    });
    return 0;
}
