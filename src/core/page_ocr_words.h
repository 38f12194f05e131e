#pragma once

#include <QString>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

// The look-up of OCR words already held in memory, as printed-page detection sees it. The OCR
// subsystem registers its word cache here; until it does, nothing is found and detection works
// from the PDF's own text alone.
namespace velmoran {

// One recognised word with its box as fractions (0 to 1) of the page's width and height, 0 at the
// left and top edges. A coordinate the OCR result did not give is NaN.
struct OcrWordRatio {
    QString token;
    double x0 = std::numeric_limits<double>::quiet_NaN();
    double y0 = std::numeric_limits<double>::quiet_NaN();
    double x1 = std::numeric_limits<double>::quiet_NaN();
    double y1 = std::numeric_limits<double>::quiet_NaN();
};

struct PageOcrWords {
    std::vector<OcrWordRatio> words;
};

// Implemented by the OCR word cache. Never runs OCR and never reads the disk cache: it gives the
// word result held in memory for the current version of the file and that page, or none. Called
// from worker threads.
class CachedOcrWordSource {
public:
    virtual ~CachedOcrWordSource() = default;
    virtual std::optional<PageOcrWords> get_cached_page_ocr_word_ratios(const QString& file_path,
                                                                       int page_index) = 0;
};

// Installs the source (none removes it). Safe from any thread; a look-up under way keeps the
// source it started with.
void set_cached_ocr_word_source(std::shared_ptr<CachedOcrWordSource> source);

// The words of the registered source; none without a source, for an empty path, or when the
// source raises.
std::optional<PageOcrWords> cached_page_ocr_words(const QString& file_path, int page_index);

} // namespace velmoran
