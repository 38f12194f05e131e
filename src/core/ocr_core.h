#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velmoran::pdf {
class PdfPage;
struct TextPage;
} // namespace velmoran::pdf

// Page OCR: which pages need recognition, which Tesseract models read them, and what Tesseract
// finds on them (text, or words with their boxes). Plain functions, callable from any thread; what
// they remember lives in the caches of ocr_cache.
namespace velmoran {

// The nine models the system works with, in this order; osd serves only orientation and script
// detection.
inline const QStringList SUPPORTED_OCR_TESSERACT_MODELS = {
    QStringLiteral("eng"), QStringLiteral("tur"), QStringLiteral("spa"), QStringLiteral("deu"), QStringLiteral("fra"),
    QStringLiteral("rus"), QStringLiteral("jpn"), QStringLiteral("chi_sim"), QStringLiteral("osd"),
};

// Source-language code to models (`other` and unknown codes give none).
QStringList app_lang_to_tess_langs(const QString& code);
inline const QStringList MULTI_SCRIPT_FALLBACK_MODELS = {
    QStringLiteral("eng"), QStringLiteral("tur"), QStringLiteral("spa"), QStringLiteral("deu"),
    QStringLiteral("fra"), QStringLiteral("rus"), QStringLiteral("jpn"), QStringLiteral("chi_sim"),
};

// An ordered name-to-score mapping (the order is part of the stored form).
using ConfidenceSummary = std::vector<std::pair<QString, double>>;

struct OCRLanguageSelection {
    QString lang_string;
    QStringList detected_scripts;
    ConfidenceSummary confidence_summary;
    bool fallback_used = false;
    QStringList selected_models;
    // Clockwise turn, in degrees (0, 90, 180 or 270), that makes the page's text upright, as
    // orientation detection reported it with usable confidence; 0 when it did not run.
    int rotate = 0;
};

// One recognised word. As a pass reads it, `line` numbers the pass's lines (one per Tesseract
// block, paragraph and line) plus 10000 per pass and `word` is its row in the pass's data; in a
// result, both number the page's lines and words in reading order (set_words_in_page_lines).
struct OCRWordBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    QString token;
    qint64 block = 0;
    qint64 line = 0;
    qint64 word = 0;
    double confidence = 0;
    bool operator==(const OCRWordBox&) const = default;
};

// The answer of text or word extraction. The empty result (nothing could run) has fallback_used
// true and everything else empty.
struct PageOCRResult {
    QString lang_string;
    QStringList detected_scripts;
    ConfidenceSummary confidence_summary;
    bool fallback_used = true;
    QStringList selected_models;
    QString ocr_text;
    std::vector<OCRWordBox> words;
    // Set when the page needed recognition and no pass completed (no runtime, a time-out, a
    // killed child, nothing to render): an answer owed, unlike a page read that holds no text.
    bool no_pass_ran = false;

    static PageOCRResult from_selection(const OCRLanguageSelection& selection);
};

// Polled while a Tesseract child runs; true ends the child and the call.
using OcrCancel = std::function<bool()>;

bool page_contains_images(const pdf::TextPage* page);
bool page_contains_images(const pdf::PdfPage* page);
double page_raster_coverage(const pdf::TextPage* page);
double page_raster_coverage(const pdf::PdfPage* page);

bool should_ocr_page(const pdf::PdfPage* page, const std::optional<QString>& native_text = std::nullopt,
                     std::optional<qint64> native_unit_count = std::nullopt, int min_native_chars = 120,
                     bool require_images = true);
// For callers that hold the structured text already; without a text or count the text of its
// blocks stands for the page's native text.
bool should_ocr_page(const pdf::TextPage* page, const std::optional<QString>& native_text = std::nullopt,
                     std::optional<qint64> native_unit_count = std::nullopt, int min_native_chars = 120,
                     bool require_images = true);

OCRLanguageSelection detect_page_langs(const pdf::PdfPage* page, const std::optional<QString>& file_path = std::nullopt,
                                       std::optional<int> page_index = std::nullopt,
                                       const std::optional<QString>& source_language = std::nullopt,
                                       const std::optional<QStringList>& available_languages = std::nullopt,
                                       const std::optional<QString>& native_text = std::nullopt,
                                       const std::optional<QImage>& image_for_detection = std::nullopt,
                                       const OcrCancel& cancel = {});

PageOCRResult extract_page_ocr_text(const pdf::PdfPage* page, const std::optional<QString>& file_path = std::nullopt,
                                    std::optional<int> page_index = std::nullopt,
                                    const std::optional<QString>& source_language = std::nullopt, double scale = 3.1,
                                    const std::optional<QString>& profile = QStringLiteral("full"),
                                    const OcrCancel& cancel = {});

PageOCRResult extract_page_ocr_word_ratios(const pdf::PdfPage* page,
                                           const std::optional<QString>& file_path = std::nullopt,
                                           std::optional<int> page_index = std::nullopt,
                                           const std::optional<QString>& source_language = std::nullopt,
                                           double min_confidence = 20.0, double scale = 3.1,
                                           const std::optional<QString>& profile = QStringLiteral("full"),
                                           const OcrCancel& cancel = {});

// The word result held in memory for the current version of the file and that page, at any scale
// or profile; never runs OCR and never reads the disk.
std::optional<PageOCRResult> get_cached_page_ocr_word_ratios(const QString& file_path, int page_index);

// Ends every Tesseract child that page OCR is running (the close sequence); returns how many were
// signalled. Each such pass counts as failed.
int terminate_running_tesseract_children();

// Registers the word memory cache as the cached word source that printed-page detection reads.
void install_page_ocr_services();

// Pieces exposed for their own tests.
namespace ocr_detail {

struct ScriptScores {
    QStringList detected_scripts; // strongest first
    ConfidenceSummary scores;     // cyrillic, japanese, han, latin as recorded
    qint64 alpha_total = 1;
};
ScriptScores score_native_scripts(const QString& native_text);
// Script name and confidence from an orientation-and-script report.
std::pair<QString, double> parse_osd_report(const QString& report);
// The clockwise turn the report asks for ("Rotate:"), 0 unless it is a quarter turn reported with
// at least the usable orientation confidence.
int parse_osd_rotation(const QString& report);
// `image` turned clockwise by `degrees` (a multiple of 90), keeping its resolution.
QImage rotated_upright(const QImage& image, int degrees);
// A box given as fractions of an image turned clockwise by `degrees` mapped back to fractions of
// the image before the turn.
void map_box_from_rotated(OCRWordBox& box, int degrees);
QStringList scripts_from_osd_name(const QString& name);
OCRLanguageSelection choose_models(const QStringList& detected_scripts, const ConfidenceSummary& script_scores,
                                   qint64 alpha_total, double osd_confidence,
                                   const std::optional<QString>& source_language);
OCRLanguageSelection filter_available(const OCRLanguageSelection& selection,
                                      const std::optional<QStringList>& available_languages);

// Image variants handed to the later passes; both keep the image's resolution.
QImage contrast_stretched(const QImage& image);
QImage sharpened(const QImage& image);

// Parses Tesseract's TSV word data into boxes as fractions of an image of that size.
std::vector<OCRWordBox> parse_tsv_words(const QString& tsv, int image_width, int image_height, double min_confidence,
                                        int pass_index);
// One word per identity (edges × 10000 rounded half to even, case-folded token), the lower line
// winning, in order of first appearance.
std::vector<OCRWordBox> dedupe_words(const std::vector<OCRWordBox>& words);
// Sets words in the page's lines and reading order, as a text layer holds them: the first pass's
// lines in the order it read them, each later pass's word on the line it stands on or on a line
// of its own after the line above it in its column. Lines are numbered 1, 2, ... down the page
// (blocks never decrease), words left to right within a line, and `word` counts the words.
std::vector<OCRWordBox> set_words_in_page_lines(const std::vector<OCRWordBox>& words);

enum class TesseractOutput { Text, Tsv, Osd };
// Runs one pass on `image`; the output asked for, or none when the child failed, ran out of time,
// was ended, or wrote nothing of that kind. `cancelled` is set when `cancel` answered true.
std::optional<QString> run_tesseract_pass(const QImage& image, const QString& lang, const QStringList& options,
                                          TesseractOutput output, std::optional<int> timeout_ms,
                                          const OcrCancel& cancel, bool* cancelled = nullptr);
// Wall time the calling thread has spent waiting for children of run_tesseract_pass, in
// milliseconds; a time split takes the difference of two readings.
double thread_tesseract_child_ms();

// Installed models from the command's language listing; empty on failure.
QStringList list_installed_models();
// The model names of a language listing (the output of --list-langs, standard output and error).
QStringList parse_model_listing(const QString& listing);

// Puts a running Tesseract child into the set that terminate_running_tesseract_children ends, for
// as long as it lives.
class RegisteredTesseractChild {
public:
    explicit RegisteredTesseractChild(qint64 pid);
    ~RegisteredTesseractChild();
    RegisteredTesseractChild(const RegisteredTesseractChild&) = delete;
    RegisteredTesseractChild& operator=(const RegisteredTesseractChild&) = delete;

private:
    qint64 _pid;
};

} // namespace ocr_detail

} // namespace velmoran
