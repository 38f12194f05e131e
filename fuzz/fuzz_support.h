#pragma once

// Shared by the fuzz targets: libFuzzer calls LLVMFuzzerTestOneInput once per input; the replay
// program of the normal build calls it once per committed seed file.

#include "pdf/pdf_document.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velmoran::fuzz {

// The input as a file the PDF layer can open by path: an anonymous in-memory file, removed when
// the object ends. path() is empty when none could be made.
class InputFile {
public:
    InputFile(const std::uint8_t* data, std::size_t size);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const QString& path() const { return _path; }

private:
    int _fd = -1;
    QString _path;
};

// Opens the input as a PDF and hands it to `use`; a file the PDF layer refuses (PdfError) ends the
// run quietly. A PdfError that `use` lets out is an expected refusal too.
template <typename Use>
void with_document(const std::uint8_t* data, std::size_t size, Use use)
{
    const InputFile input(data, size);
    if (input.path().isEmpty())
        return;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(input.path());
        use(document);
    } catch (const pdf::PdfError&) {
    }
}

// The first pages of a document, and its last: enough to reach every kind of page a small input
// can hold without walking a page count the file only claims.
std::vector<int> sample_pages(const pdf::PdfDocument& document, int first_pages = 3);

// Stops the run with a report when an invariant of the code under test does not hold.
[[noreturn]] void invariant_failed(const char* what, const char* file, int line);

} // namespace velmoran::fuzz

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::velmoran::fuzz::invariant_failed(#condition, __FILE__, __LINE__);                                        \
    } while (false)
