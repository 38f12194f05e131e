/*
 * Turns a PDF page into recognised text or word boxes by running the Tesseract command as a child
 * process. Both extraction paths look in the memory and disk caches first, then render the page,
 * choose language models, turn the image upright and run several passes with different
 * segmentation modes and image treatments. The text path keeps the longest reading; the word path
 * joins the words of its passes, maps their boxes back to the page as shown and rebuilds the
 * page's lines. Running children are registered in a process-wide set behind a mutex, so that
 * another thread can kill them. A cancelled or failed extraction returns an empty result and
 * stores no page result.
 */
#include "core/ocr_core.h"
#include "core/ocr_install_manager.h"

#include "core/log.h"
#include "core/ocr_cache.h"
#include "core/ocr_processor.h"
#include "core/page_ocr_words.h"
#include "core/startup_sweep.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_types.h"
#include "util/task_clock.h"
#include "util/text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace velmoran {

namespace {

const Logger ocr_core_log(QStringLiteral("core.ocr_core"));

constexpr int BALANCED_PASS_TIMEOUT_MS = 8000;
// In the balanced profile, a reading of this many characters after the first or second pass ends
// the run.
constexpr qsizetype BALANCED_ENOUGH_CHARS = 80;
constexpr int POLL_MS = 50;
constexpr double DETECTION_ZOOM = 2.0;
constexpr qint64 PASS_LINE_OFFSET = 10000;
// The fast profile is content with its first pass when that gives at least this many distinct
// words and a large enough share of them is confident. With 30 distinct words, 17 confident ones
// (0.567) are enough, while 16 (0.533) bring on a second pass.
constexpr int FAST_MIN_DISTINCT_WORDS = 24;
constexpr double FAST_CONFIDENT_WORD = 55.0;
constexpr double FAST_CONFIDENT_SHARE = 0.55;
// Orientation detection reports 6 to 8 on a short upright page and less on noise; below this the
// page is read as it stands rather than turned on a guess.
constexpr double ORIENTATION_MIN_CONFIDENCE = 2.0;

const QString OPT_PSM6 = QStringLiteral("--oem 3 --psm 6");
const QString OPT_PSM3 = QStringLiteral("--oem 3 --psm 3");
const QString OPT_PSM11 = QStringLiteral("--oem 3 --psm 11");
const QString OPT_PSM4 = QStringLiteral("--oem 3 --psm 4");

// QProcess takes the arguments as a list, so each option and each value must be an element of its
// own: "--oem 3 --psm 6" becomes four arguments.
QStringList options_of(const QString& options)
{
    return options.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// ---- the children that are running ----

struct RunningChildren {
    // Guards pids, which the threads running passes change and
    // terminate_running_tesseract_children walks through.
    std::mutex mutex;
    std::set<qint64> pids;
};

RunningChildren& running_children()
{
    static RunningChildren r;
    return r;
}

// Grows by the waiting time of each child this thread runs and is never reset, so the cost of one
// operation is the difference between two readings taken on the same thread.
thread_local double t_tesseract_child_ms = 0;

// An empty callback, or one that throws, counts as "carry on", so a faulty callback cannot end a
// pass or let an exception escape from the polling loop.
bool asked_to_stop(const OcrCancel& cancel)
{
    if (!cancel)
        return false;
    try {
        return cancel();
    } catch (...) {
        return false;
    }
}

// ---- page facts ----

std::optional<pdf::TextPage> text_page_of(const pdf::PdfPage* page)
{
    if (!page)
        return std::nullopt;
    // A page whose text cannot be read is treated like a missing page: the callers then see no
    // images and a raster coverage of 0.
    try {
        return page->text_page();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString native_text_of(const pdf::PdfPage* page)
{
    if (!page)
        return {};
    try {
        return text::collapse_whitespace(page->text());
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<QImage> render_page(const pdf::PdfPage* page, double scale)
{
    if (!page)
        return std::nullopt;
    try {
        QImage image = page->render(scale);
        if (image.isNull() || image.width() <= 0 || image.height() <= 0)
            return std::nullopt;
        if (image.format() != QImage::Format_RGB888) {
            // The resolution is read before the conversion and set again afterwards, so the image
            // handed to a pass keeps the pixel density of the render.
            const int dpm_x = image.dotsPerMeterX(), dpm_y = image.dotsPerMeterY();
            image = image.convertToFormat(QImage::Format_RGB888);
            image.setDotsPerMeterX(dpm_x);
            image.setDotsPerMeterY(dpm_y);
        }
        return image;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The shared decision behind both should_ocr_page overloads. Images and page text come in as
// callables so that they are fetched only when the decision reaches them. A given native text
// takes precedence over a given count, and the page's own text is read only when both are missing.
bool should_ocr_with(bool has_page, const std::function<bool()>& has_images,
                     const std::function<QString()>& page_native_text, const std::optional<QString>& native_text,
                     std::optional<qint64> native_unit_count, int min_native_chars, bool require_images)
{
    if (!has_page)
        return false;
    if (require_images && !has_images())
        return false;
    qint64 length = 0;
    if (native_text)
        length = text::length(text::collapse_whitespace(*native_text));
    else if (native_unit_count)
        length = std::max<qint64>(0, *native_unit_count);
    else
        length = text::length(page_native_text());
    if (length == 0)
        return true;
    // The limit is at least 1, so a page with any text passes as native when min_native_chars is 0
    // or negative. With a limit of 20, 19 characters ask for OCR and 20 do not.
    return length < std::max(1, min_native_chars);
}

QString text_of_blocks(const pdf::TextPage& page)
{
    QStringList parts;
    for (const pdf::TextBlock& block : page.blocks)
        if (block.type == pdf::BlockType::Text)
            parts << block.text();
    return text::collapse_whitespace(parts.join(QLatin1Char('\n')));
}

// The result of every early exit: no image, a cancel or an exception. The no_pass_ran flag tells
// it apart from a page that was read and holds no words.
PageOCRResult empty_result()
{
    PageOCRResult r;
    r.no_pass_ran = true;
    return r;
}

// Profiles are compared without regard to case or surrounding blanks, so " Balanced " matches
// "balanced". A missing profile becomes the empty string and so matches no special profile.
QString profile_of(const std::optional<QString>& profile)
{
    return profile ? text::casefold(text::strip(*profile)) : QString();
}

} // namespace

// An unknown code gives an empty list, which lets choose_models add nothing for it and fall back
// if no script was detected either.
QStringList app_lang_to_tess_langs(const QString& code)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("en"), QStringLiteral("eng")}, {QStringLiteral("tr"), QStringLiteral("tur")},
        {QStringLiteral("es"), QStringLiteral("spa")}, {QStringLiteral("de"), QStringLiteral("deu")},
        {QStringLiteral("fr"), QStringLiteral("fra")}, {QStringLiteral("ru"), QStringLiteral("rus")},
        {QStringLiteral("ja"), QStringLiteral("jpn")}, {QStringLiteral("zh"), QStringLiteral("chi_sim")},
    };
    const auto found = table.constFind(text::lower(text::strip(code)));
    return found == table.constEnd() ? QStringList{} : QStringList{*found};
}

// Copies the language facts only. Text and words are filled in by the caller, and the turn is left
// out because a finished result no longer depends on it.
PageOCRResult PageOCRResult::from_selection(const OCRLanguageSelection& selection)
{
    PageOCRResult r;
    r.lang_string = selection.lang_string;
    r.detected_scripts = selection.detected_scripts;
    r.confidence_summary = selection.confidence_summary;
    r.fallback_used = selection.fallback_used;
    r.selected_models = selection.selected_models;
    return r;
}

bool page_contains_images(const pdf::TextPage* page)
{
    if (!page)
        return false;
    return std::any_of(page->blocks.begin(), page->blocks.end(),
                       [](const pdf::TextBlock& block) { return block.type == pdf::BlockType::Image; });
}

bool page_contains_images(const pdf::PdfPage* page)
{
    const auto tp = text_page_of(page);
    return tp && page_contains_images(&*tp);
}

// Adds up the image areas after clipping each to the page, as a share of the page area. On a 600
// by 800 page, an image of 600 by 400 gives 0.5. Overlapping images are counted more than once, so
// the sum can exceed the page and is capped at 1.
double page_raster_coverage(const pdf::TextPage* page)
{
    if (!page)
        return 0.0;
    const QRectF r = page->rect;
    const double area = std::max(0.0, r.width()) * std::max(0.0, r.height());
    if (!(area > 0))
        return 0.0;
    double covered = 0;
    for (const pdf::TextBlock& block : page->blocks) {
        if (block.type != pdf::BlockType::Image)
            continue;
        const QRectF b = block.bbox;
        const double x0 = std::max(b.left(), r.left()), x1 = std::min(b.right(), r.right());
        const double y0 = std::max(b.top(), r.top()), y1 = std::min(b.bottom(), r.bottom());
        const double w = std::max(0.0, x1 - x0), h = std::max(0.0, y1 - y0);
        if (std::isfinite(w) && std::isfinite(h))
            covered += w * h;
    }
    return std::min(1.0, covered / area);
}

double page_raster_coverage(const pdf::PdfPage* page)
{
    const auto tp = text_page_of(page);
    return tp ? page_raster_coverage(&*tp) : 0.0;
}

bool should_ocr_page(const pdf::PdfPage* page, const std::optional<QString>& native_text,
                     std::optional<qint64> native_unit_count, int min_native_chars, bool require_images)
{
    return should_ocr_with(
        page != nullptr, [&] { return page_contains_images(page); }, [&] { return native_text_of(page); }, native_text,
        native_unit_count, min_native_chars, require_images);
}

bool should_ocr_page(const pdf::TextPage* page, const std::optional<QString>& native_text,
                     std::optional<qint64> native_unit_count, int min_native_chars, bool require_images)
{
    // The lambda may dereference the page because should_ocr_with returns before calling it when
    // there is no page.
    return should_ocr_with(
        page != nullptr, [&] { return page_contains_images(page); }, [&] { return text_of_blocks(*page); },
        native_text, native_unit_count, min_native_chars, require_images);
}

namespace ocr_detail {

// Counts letters per script and scores a script as its share of all counted letters plus a bonus,
// if it reaches both its minimum count and its minimum share. With 20 Latin, 8 kana and 12 CJK
// characters the total is 40, and the scores are latin 0.75, japanese 0.65 and han 0.6, which is
// also the order of detected_scripts.
ScriptScores score_native_scripts(const QString& native_text)
{
    static const QString turkish = QStringLiteral("çğıöşüÇĞİÖŞÜ");
    qint64 cyrillic = 0, hiragana = 0, katakana = 0, cjk = 0, latin = 0;
    for (const char32_t c : text::to_code_points(text::collapse_whitespace(native_text))) {
        if (c >= 0x0400 && c <= 0x04FF)
            ++cyrillic;
        else if (c >= 0x3040 && c <= 0x309F)
            ++hiragana;
        else if (c >= 0x30A0 && c <= 0x30FF)
            ++katakana;
        else if (c >= 0x4E00 && c <= 0x9FFF)
            ++cjk;
        else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c < 0x10000 && turkish.contains(QChar(char16_t(c)))))
            ++latin;
    }
    ScriptScores out;
    // At least 1, so the shares stay defined for a text with no counted letter.
    out.alpha_total = std::max<qint64>(1, cyrillic + hiragana + katakana + cjk + latin);
    const double total = static_cast<double>(out.alpha_total);
    const qint64 kana = hiragana + katakana;
    const auto consider = [&](const char* name, qint64 count, qint64 min_count, double min_share, double bonus) {
        const double share = static_cast<double>(count) / total;
        if (count >= min_count && share >= min_share)
            out.scores.emplace_back(QString::fromLatin1(name), std::min(1.0, share + bonus));
    };
    consider("cyrillic", cyrillic, 16, 0.05, 0.35);
    consider("japanese", kana, 8, 0.02, 0.45);
    consider("han", cjk, 12, 0.03, 0.3);
    consider("latin", latin, 12, 0.06, 0.25);
    // Only this copy is sorted. The scores keep the order in which the scripts were considered,
    // and the stable sort falls back on that order for equal scores.
    ConfidenceSummary sorted = out.scores;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, score] : sorted)
        out.detected_scripts << name;
    return out;
}

// Gives an empty name and a confidence of 0 for whatever the report lacks. The number pattern also
// accepts malformed text such as "--", so the conversion result is checked as well.
std::pair<QString, double> parse_osd_report(const QString& report)
{
    static const QRegularExpression script(QStringLiteral("Script:\\s*([A-Za-z]+)"));
    static const QRegularExpression confidence(QStringLiteral("Script confidence:\\s*([-+0-9.eE]+)"));
    QString name;
    if (const auto m = script.match(report); m.hasMatch())
        name = m.captured(1);
    double value = 0;
    if (const auto m = confidence.match(report); m.hasMatch()) {
        bool ok = false;
        const double v = m.captured(1).toDouble(&ok);
        value = ok && std::isfinite(v) ? v : 0;
    }
    return {name, value};
}

// Returns the clockwise turn that makes the page upright, or 0 when either field is missing,
// unreadable or too weak. "Rotate: 90" with an orientation confidence of 7.2 gives 90, and with
// 1.5 it gives 0.
int parse_osd_rotation(const QString& report)
{
    static const QRegularExpression rotate(QStringLiteral("Rotate:\\s*([0-9]+)"));
    static const QRegularExpression confidence(QStringLiteral("Orientation confidence:\\s*([-+0-9.eE]+)"));
    const auto r = rotate.match(report);
    const auto c = confidence.match(report);
    if (!r.hasMatch() || !c.hasMatch())
        return 0;
    bool ok = false;
    const double value = c.captured(1).toDouble(&ok);
    const int degrees = r.captured(1).toInt();
    if (!ok || !std::isfinite(value) || value < ORIENTATION_MIN_CONFIDENCE)
        return 0;
    // Only quarter and half turns pass, the ones map_box_from_rotated can undo.
    return degrees == 90 || degrees == 180 || degrees == 270 ? degrees : 0;
}

QImage rotated_upright(const QImage& image, int degrees)
{
    if (image.isNull() || degrees % 360 == 0)
        return image;
    QImage out = image.transformed(QTransform().rotate(degrees));
    // A quarter turn swaps the axes, so the horizontal and vertical resolutions must change places
    // too.
    const bool quarter = degrees % 180 != 0;
    out.setDotsPerMeterX(quarter ? image.dotsPerMeterY() : image.dotsPerMeterX());
    out.setDotsPerMeterY(quarter ? image.dotsPerMeterX() : image.dotsPerMeterY());
    return out;
}

void map_box_from_rotated(OCRWordBox& box, int degrees)
{
    // A point (x, y) of the unturned image lies at (1 - y, x) after a clockwise quarter turn, at
    // (1 - x, 1 - y) after a half turn and at (y, 1 - x) after three quarters.
    const auto back = [degrees](double u, double v) -> std::pair<double, double> {
        switch (degrees) {
        case 90:
            return {v, 1.0 - u};
        case 180:
            return {1.0 - u, 1.0 - v};
        case 270:
            return {1.0 - v, u};
        default:
            return {u, v};
        }
    };
    // After a turn the two mapped corners need no longer be top left and bottom right, hence the
    // min and max below. For 90 degrees, a box with x 0.1 to 0.3 and y 0.2 to 0.25 maps to corners
    // (0.2, 0.9) and (0.25, 0.7), which become x 0.2 to 0.25 and y 0.7 to 0.9.
    const auto [ax, ay] = back(box.x0, box.y0);
    const auto [bx, by] = back(box.x1, box.y1);
    box.x0 = std::clamp(std::min(ax, bx), 0.0, 1.0);
    box.x1 = std::clamp(std::max(ax, bx), 0.0, 1.0);
    box.y0 = std::clamp(std::min(ay, by), 0.0, 1.0);
    box.y1 = std::clamp(std::max(ay, by), 0.0, 1.0);
}

// Maps the script name of the detection report to the names used by score_native_scripts and
// choose_models. Japanese also yields han, so the models of both are selected. A name that matches
// nothing gives an empty list, which leaves the choice to the source language or the fallback.
QStringList scripts_from_osd_name(const QString& name)
{
    const QString n = text::lower(text::strip(name));
    if (n.isEmpty())
        return {};
    if (n.contains(QLatin1String("cyril")))
        return {QStringLiteral("cyrillic")};
    if (n.contains(QLatin1String("japan")) || n.contains(QLatin1String("hiragana")) || n.contains(QLatin1String("katakana")))
        return {QStringLiteral("japanese"), QStringLiteral("han")};
    if (n.contains(QLatin1String("han")) || n.contains(QLatin1String("chinese")))
        return {QStringLiteral("han")};
    if (n.contains(QLatin1String("latin")))
        return {QStringLiteral("latin")};
    return {};
}

// Collects models script by script, then those of the source language, without repeats. The order
// of detection is kept in the joined string: cyrillic then latin with source language "ru" gives
// rus+eng+tur+spa+deu+fra, where the second rus is dropped. The fallback models are used only when
// neither source gives any.
OCRLanguageSelection choose_models(const QStringList& detected_scripts, const ConfidenceSummary& script_scores,
                                   qint64 alpha_total, double osd_confidence,
                                   const std::optional<QString>& source_language)
{
    static const QHash<QString, QStringList> script_models = {
        {QStringLiteral("latin"),
         {QStringLiteral("eng"), QStringLiteral("tur"), QStringLiteral("spa"), QStringLiteral("deu"), QStringLiteral("fra")}},
        {QStringLiteral("cyrillic"), {QStringLiteral("rus")}},
        {QStringLiteral("japanese"), {QStringLiteral("jpn")}},
        {QStringLiteral("han"), {QStringLiteral("chi_sim")}},
    };
    OCRLanguageSelection s;
    const auto add = [&](const QStringList& models) {
        for (const QString& m : models)
            if (!s.selected_models.contains(m))
                s.selected_models << m;
    };
    for (const QString& script : detected_scripts)
        add(script_models.value(script));
    if (source_language)
        add(app_lang_to_tess_langs(*source_language));
    if (s.selected_models.isEmpty()) {
        s.selected_models = MULTI_SCRIPT_FALLBACK_MODELS;
        s.fallback_used = true;
    }
    s.lang_string = s.selected_models.join(QLatin1Char('+'));
    s.detected_scripts = detected_scripts;
    const auto score = [&](const char* name) {
        for (const auto& [n, v] : script_scores)
            if (n == QLatin1String(name))
                return v;
        return 0.0;
    };
    // The same six entries are written whatever was detected; a script without a score is listed
    // as 0.
    s.confidence_summary = {
        {QStringLiteral("latin_score"), score("latin")},
        {QStringLiteral("cyrillic_score"), score("cyrillic")},
        {QStringLiteral("japanese_score"), score("japanese")},
        {QStringLiteral("han_score"), score("han")},
        {QStringLiteral("native_alpha_chars"), static_cast<double>(std::max<qint64>(1, alpha_total))},
        {QStringLiteral("osd_script_confidence"), osd_confidence},
    };
    return s;
}

// Narrows a selection to the installed models in three steps: the selected ones that are
// installed, else the installed fallback models, else everything installed. A missing or blank
// list means the installed models are unknown, and the selection is then returned unchanged
// instead of being emptied.
OCRLanguageSelection filter_available(const OCRLanguageSelection& selection,
                                      const std::optional<QStringList>& available_languages)
{
    if (!available_languages)
        return selection;
    QSet<QString> installed;
    for (const QString& name : *available_languages)
        if (const QString n = name.trimmed(); !n.isEmpty())
            installed.insert(n);
    if (installed.isEmpty())
        return selection;
    OCRLanguageSelection out = selection;
    out.selected_models.clear();
    for (const QString& m : selection.selected_models)
        if (installed.contains(m))
            out.selected_models << m;
    if (out.selected_models.isEmpty()) {
        for (const QString& m : MULTI_SCRIPT_FALLBACK_MODELS)
            if (installed.contains(m))
                out.selected_models << m;
        out.fallback_used = true;
    }
    if (out.selected_models.isEmpty()) {
        // A QSet has no fixed order, so the names are sorted to give the same language string on
        // every run.
        QStringList all(installed.begin(), installed.end());
        all.sort();
        out.selected_models = all;
    }
    out.lang_string = out.selected_models.join(QLatin1Char('+'));
    return out;
}

namespace {

// One byte per pixel, row after row with no padding, unlike the scan lines of a QImage. Pixel (x,
// y) is at y * width + x, computed in size_t so that a large image does not overflow int.
struct Grey {
    int width = 0, height = 0;
    std::vector<uchar> values;
};

// Converts to RGB888 first so that each pixel is exactly three bytes. The three weights add up to
// 65536, which keeps white at 255 and black at 0.
Grey to_grey(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Grey g{rgb.width(), rgb.height(), {}};
    g.values.resize(static_cast<size_t>(g.width) * g.height);
    for (int y = 0; y < g.height; ++y) {
        const uchar* row = rgb.constScanLine(y);
        for (int x = 0; x < g.width; ++x) {
            const uint r = row[3 * x], gr = row[3 * x + 1], b = row[3 * x + 2];
            // ITU-R 601 luma in 16-bit fixed point, rounded.
            g.values[static_cast<size_t>(y) * g.width + x] = static_cast<uchar>((r * 19595 + gr * 38470 + b * 7471 + 0x8000) >> 16);
        }
    }
    return g;
}

// Writes the grey value to all three channels and takes the resolution from the image the values
// came from, because a new QImage does not carry it.
QImage from_grey(const Grey& g, const QImage& like)
{
    QImage out(g.width, g.height, QImage::Format_RGB888);
    for (int y = 0; y < g.height; ++y) {
        uchar* row = out.scanLine(y);
        for (int x = 0; x < g.width; ++x) {
            const uchar v = g.values[static_cast<size_t>(y) * g.width + x];
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
    }
    out.setDotsPerMeterX(like.dotsPerMeterX());
    out.setDotsPerMeterY(like.dotsPerMeterY());
    return out;
}

} // namespace

// Builds a lookup table from the trimmed histogram and applies it to each pixel. If the values
// left run from 50 to 200, the scale is 1.7 and the offset -85, so 50 becomes 0, 125 becomes 127
// and 200 becomes 255; values outside that range are clamped.
QImage contrast_stretched(const QImage& image)
{
    if (image.isNull())
        return image;
    Grey g = to_grey(image);
    std::array<qint64, 256> histogram {};
    for (const uchar v : g.values)
        ++histogram[v];
    // Cut 1 % of the pixels off each end of the histogram, then stretch what remains to 0..255.
    const qint64 n = static_cast<qint64>(g.values.size());
    qint64 cut = n * 1 / 100;
    // Pixels are taken bin by bin, and the last bin may be emptied only in part. With 100 to cut,
    // 60 pixels at value 0 and 500 at value 1, bin 0 is emptied and 460 remain in bin 1, so the
    // darkest value kept is 1.
    for (int lo = 0; lo < 256 && cut > 0; ++lo) {
        const qint64 take = std::min(cut, histogram[lo]);
        histogram[lo] -= take;
        cut -= take;
    }
    cut = n * 1 / 100;
    for (int hi = 255; hi >= 0 && cut > 0; --hi) {
        const qint64 take = std::min(cut, histogram[hi]);
        histogram[hi] -= take;
        cut -= take;
    }
    int lo = 0, hi = 255;
    while (lo < 256 && histogram[lo] == 0)
        ++lo;
    while (hi >= 0 && histogram[hi] == 0)
        --hi;
    std::array<uchar, 256> lut {};
    // A page of a single grey value has no range to stretch. The identity table leaves it as it is
    // and avoids a division by zero.
    if (hi <= lo) {
        for (int i = 0; i < 256; ++i)
            lut[i] = static_cast<uchar>(i);
    } else {
        const double scale = 255.0 / (hi - lo);
        const double offset = -lo * scale;
        for (int i = 0; i < 256; ++i)
            lut[i] = static_cast<uchar>(std::clamp(static_cast<int>(i * scale + offset), 0, 255));
    }
    for (uchar& v : g.values)
        v = lut[v];
    return from_grey(g, image);
}

// Applies a 3 by 3 kernel with 32 in the centre and -2 around it. These add up to 16, the divisor,
// so flat areas do not change. A pixel of 100 among neighbours of 120 becomes (3200 - 1920) / 16 =
// 80, which darkens it against its surroundings.
QImage sharpened(const QImage& image)
{
    if (image.isNull())
        return image;
    const Grey g = to_grey(image);
    // Results go to a copy because each pixel needs the unchanged values of its neighbours.
    Grey out = g;
    // Border pixels lack a full neighbourhood and stay as they are.
    for (int y = 1; y + 1 < g.height; ++y) {
        for (int x = 1; x + 1 < g.width; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += (dx == 0 && dy == 0 ? 32 : -2) * g.values[static_cast<size_t>(y + dy) * g.width + (x + dx)];
            const double v = std::floor(static_cast<double>(sum) / 16.0 + 0.5);
            out.values[static_cast<size_t>(y) * g.width + x] = static_cast<uchar>(std::clamp(static_cast<int>(v), 0, 255));
        }
    }
    return from_grey(out, image);
}

// Reads one pass's table into boxes given as fractions of the image. Columns are found by header
// name; without a text column there is nothing to read, while any other missing or unreadable
// value takes a default. In an image 2000 pixels wide, a word at left 500 with width 100 gets x0
// 0.25 and x1 0.30.
std::vector<OCRWordBox> parse_tsv_words(const QString& tsv, int image_width, int image_height, double min_confidence,
                                        int pass_index)
{
    std::vector<OCRWordBox> words;
    if (image_width <= 0 || image_height <= 0)
        return words;
    const QStringList lines = tsv.split(QLatin1Char('\n'));
    if (lines.isEmpty())
        return words;
    const QStringList header = lines.first().trimmed().split(QLatin1Char('\t'));
    const auto column = [&](const char* name) { return header.indexOf(QString::fromLatin1(name)); };
    const int c_text = column("text"), c_conf = column("conf"), c_left = column("left"), c_top = column("top"),
              c_width = column("width"), c_height = column("height"), c_block = column("block_num"),
              c_par = column("par_num"), c_line = column("line_num");
    if (c_text < 0)
        return words;
    // Tesseract restarts line_num in every paragraph: a line is one (block, paragraph, line) of the
    // pass, numbered here in the order the pass reads them so that no two lines share a number.
    std::map<std::tuple<qint64, qint64, qint64>, qint64> line_numbers;
    qint64 row_index = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QString line = lines.at(i);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // Counted before the filters below, so word numbers rise in the order of the pass but have
        // gaps where rows were dropped.
        ++row_index;
        const QStringList cells = line.split(QLatin1Char('\t'));
        const auto cell = [&](int c) { return c >= 0 && c < cells.size() ? cells.at(c) : QString(); };
        const auto number = [&](int c, double fallback) {
            bool ok = false;
            const double v = cell(c).trimmed().toDouble(&ok);
            return ok && std::isfinite(v) ? v : fallback;
        };
        const QString token = text::strip(cell(c_text));
        if (token.isEmpty())
            continue;
        // A row without a readable confidence counts as -1 and is dropped whenever min_confidence
        // is 0 or more.
        const double confidence = number(c_conf, -1);
        if (confidence < min_confidence)
            continue;
        const double left = std::max(0.0, number(c_left, 0)), top = std::max(0.0, number(c_top, 0));
        // A size of at least one pixel keeps a word with a missing or zero width or height from
        // collapsing before it is clamped to the image.
        const double width = std::max(1.0, number(c_width, 1)), height = std::max(1.0, number(c_height, 1));
        OCRWordBox w;
        w.x0 = std::clamp(left / image_width, 0.0, 1.0);
        w.x1 = std::clamp((left + width) / image_width, 0.0, 1.0);
        w.y0 = std::clamp(top / image_height, 0.0, 1.0);
        w.y1 = std::clamp((top + height) / image_height, 0.0, 1.0);
        w.token = token;
        w.block = static_cast<qint64>(number(c_block, 0));
        const auto tesseract_line = std::tuple(w.block, static_cast<qint64>(number(c_par, 0)),
                                               static_cast<qint64>(number(c_line, 0)));
        const qint64 pass_line = line_numbers.try_emplace(tesseract_line, qint64(line_numbers.size()) + 1).first->second;
        w.line = std::min(pass_line, PASS_LINE_OFFSET - 1) + PASS_LINE_OFFSET * pass_index;
        w.word = row_index;
        w.confidence = confidence;
        words.push_back(std::move(w));
    }
    return words;
}

// Treats words as identical when their four edges agree to a ten-thousandth and their tokens agree
// without regard to case. The lowest line number wins, which favours the earliest pass, and the
// winner takes the slot of the first copy so the order is kept. The separator stops neighbouring
// fields from running together into a false match.
std::vector<OCRWordBox> dedupe_words(const std::vector<OCRWordBox>& words)
{
    const auto edge = [](double v) { return QString::number(static_cast<qint64>(std::nearbyint(v * 10000.0))); };
    QHash<QString, size_t> slot;
    std::vector<OCRWordBox> out;
    for (const OCRWordBox& w : words) {
        const QString id = QStringList{edge(w.x0), edge(w.y0), edge(w.x1), edge(w.y1), text::casefold(w.token)}.join(
            QChar(0x1f));
        const auto found = slot.constFind(id);
        if (found == slot.constEnd()) {
            slot.insert(id, out.size());
            out.push_back(w);
        } else if (w.line < out[*found].line) {
            out[*found] = w;
        }
    }
    return out;
}

// Rebuilds the reading order in three steps: group the words into the lines of their passes, fit
// the later passes' words into the lines of the first one, then renumber everything. It needs the
// pass-encoded line numbers of parse_tsv_words, which it replaces, so it must come after the last
// step that reads them.
std::vector<OCRWordBox> set_words_in_page_lines(const std::vector<OCRWordBox>& words)
{
    struct Line {
        qint64 block = 0;
        qint64 pass = 0;
        // The box starts inside out, so the first word added sets all four edges.
        double x0 = 1, y0 = 1, x1 = 0, y1 = 0;
        std::vector<OCRWordBox> words;
        void add(const OCRWordBox& w)
        {
            x0 = std::min(x0, w.x0), y0 = std::min(y0, w.y0), x1 = std::max(x1, w.x1), y1 = std::max(y1, w.y1);
            words.push_back(w);
        }
        double height() const { return y1 - y0; }
        double centre_y() const { return (y0 + y1) / 2.0; }
        // Widths are fractions of the page width, heights of its height: a gap along a line is
        // measured in the line's own characters, never against its height.
        double character_width() const
        {
            qsizetype characters = 0;
            for (const OCRWordBox& w : words)
                characters += text::length(w.token);
            return (x1 - x0) / double(std::max<qsizetype>(1, characters));
        }
        bool shares_column(const Line& other) const { return std::min(x1, other.x1) > std::max(x0, other.x0); }
    };
    // A line is one (block, line) of one pass, in the order the pass read its lines.
    std::vector<Line> lines;
    // The line number already contains the pass, so equal block numbers from two passes do not
    // fall into one line.
    std::map<std::pair<qint64, qint64>, size_t> line_of;
    for (const OCRWordBox& w : words) {
        const auto [found, added] = line_of.try_emplace({w.block, w.line}, lines.size());
        if (added) {
            lines.emplace_back();
            lines.back().block = w.block;
            lines.back().pass = w.line / PASS_LINE_OFFSET;
        }
        lines[found->second].add(w);
    }
    if (lines.empty())
        return {};
    // The first pass that read anything gives the page its lines and their order; a later pass only
    // adds words that it missed, on the line they stand on or as a line of their own where it falls.
    const qint64 first_pass =
        std::min_element(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.pass < b.pass; })->pass;
    // Never empty after the split below, since the line with the lowest pass number goes here.
    // Taking page.front() further down depends on that.
    std::vector<Line> page;
    std::vector<Line> later;
    for (Line& line : lines)
        (line.pass == first_pass ? page : later).push_back(std::move(line));
    constexpr double SAME_LINE_OVERLAP = 0.5;
    constexpr double SAME_LINE_GAP_CHARACTERS = 2.5;
    for (const Line& extra : later) {
        Line own;
        own.block = extra.block;
        for (const OCRWordBox& w : extra.words) {
            std::optional<size_t> best;
            double best_overlap = 0.0;
            for (size_t i = 0; i < page.size(); ++i) {
                const Line& line = page[i];
                // Overlap is measured against the smaller of the two heights, so a low word still
                // fits a tall line. A word with y 0.100 to 0.120 against a line with y 0.105 to
                // 0.125 overlaps by 0.015 of 0.020, or 0.75, and passes.
                const double overlap = std::min(w.y1, line.y1) - std::max(w.y0, line.y0);
                const double least_height = std::min(w.y1 - w.y0, line.height());
                if (overlap <= 0.0 || least_height <= 0.0 || overlap / least_height < SAME_LINE_OVERLAP)
                    continue;
                const double gap = std::max({0.0, line.x0 - w.x1, w.x0 - line.x1});
                if (gap > SAME_LINE_GAP_CHARACTERS * line.character_width())
                    continue;
                if (!best || overlap / least_height > best_overlap) {
                    best = i;
                    best_overlap = overlap / least_height;
                }
            }
            // Adding a word widens the line's box, so the next word can be near enough to join
            // through the one just added. Words that fit no line are gathered into one new line,
            // which keeps them together.
            if (best)
                page[*best].add(w);
            else
                own.add(w);
        }
        if (own.words.empty())
            continue;
        // After the last line above it in its column; above the first of that column otherwise.
        // A line that shares no line's column (a heading across a gutter) goes by height alone.
        std::optional<size_t> above;
        std::optional<size_t> below;
        for (const bool by_column : {true, false}) {
            for (size_t i = 0; i < page.size(); ++i) {
                if (by_column && !own.shares_column(page[i]))
                    continue;
                // On one row, a line to the left reads first.
                const bool same_row = std::min(page[i].y1, own.y1) > std::max(page[i].y0, own.y0);
                // The last match wins for above and the first for below, in page order and not by
                // distance.
                if (page[i].centre_y() < own.centre_y() || (same_row && page[i].x0 < own.x0))
                    above = i;
                else if (!below)
                    below = i;
            }
            if (above || below)
                break;
        }
        const size_t at = above ? *above + 1 : (below ? *below : page.size());
        // Block numbers of different passes cannot be compared, so the inserted line takes the
        // block of the neighbour it is placed next to.
        if (above)
            own.block = page[*above].block;
        else if (below)
            own.block = page[*below].block;
        else if (!page.empty())
            own.block = page.back().block;
        // Shifts the lines behind it. That does no harm because positions are looked up afresh for
        // each line, and a later extra line may then join or follow this one.
        page.insert(page.begin() + std::ptrdiff_t(at), std::move(own));
    }
    // Lines numbered down the page and words left to right: sorting by (block, line, word) reads
    // the page in this order, and no two lines share a key.
    std::vector<OCRWordBox> out;
    out.reserve(words.size());
    qint64 line_number = 0;
    qint64 block = page.front().block;
    for (Line& line : page) {
        std::stable_sort(line.words.begin(), line.words.end(),
                         [](const OCRWordBox& a, const OCRWordBox& b) { return a.x0 < b.x0; });
        ++line_number;
        // Blocks may not decrease down the page, or sorting by block would undo the order: blocks
        // 1, 3, 2 become 1, 3, 3.
        block = std::max(block, line.block);
        for (OCRWordBox& w : line.words) {
            w.block = block;
            w.line = line_number;
            // Word numbers run on from 0 over the whole page and do not restart with each line.
            w.word = qint64(out.size());
            out.push_back(std::move(w));
        }
    }
    return out;
}

// Runs one child and returns the contents of its output file. Every failure gives nullopt: no work
// folder, no start, a time limit, a crash or an error code. Only a requested stop also sets the
// cancelled flag, so callers can go on to the next pass after a failure but must give up after a
// cancel.
std::optional<QString> run_tesseract_pass(const QImage& image, const QString& lang, const QStringList& options,
                                          TesseractOutput output, std::optional<int> timeout_ms,
                                          const OcrCancel& cancel, bool* cancelled)
{
    if (cancelled)
        *cancelled = false;
    if (asked_to_stop(cancel)) {
        if (cancelled)
            *cancelled = true;
        return std::nullopt;
    }
    // The folder is removed with its contents on return. The child must therefore have ended by
    // then, which the wait after the kill below makes sure of.
    QTemporaryDir dir(startup_sweep::work_folder_template(QStringLiteral("ocr")));
    if (!dir.isValid())
        return std::nullopt;
    const QString image_path = dir.filePath(QStringLiteral("page.png"));
    if (!image.save(image_path, "PNG"))
        return std::nullopt;
    // Tesseract appends the extension itself, so the base name is passed bare and the matching
    // suffix is kept for reading the file back.
    const QString base = dir.filePath(QStringLiteral("out"));
    QStringList arguments{image_path, base};
    QString suffix;
    switch (output) {
    case TesseractOutput::Text:
        arguments << QStringLiteral("-l") << lang << options;
        suffix = QStringLiteral(".txt");
        break;
    case TesseractOutput::Tsv:
        arguments << QStringLiteral("-l") << lang << options << QStringLiteral("tsv");
        suffix = QStringLiteral(".tsv");
        break;
    case TesseractOutput::Osd:
        // Orientation detection uses its own fixed mode and model; the language and options passed
        // in are not used here.
        arguments << QStringLiteral("--psm") << QStringLiteral("0") << QStringLiteral("-l") << QStringLiteral("osd");
        suffix = QStringLiteral(".osd");
        break;
    }
    const TesseractInvocation invocation = tesseract_invocation();
    QProcess process;
    process.setProcessEnvironment(invocation.environment);
    // Only the output file is read, so both output streams are discarded and nobody has to drain
    // them.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(invocation.command, arguments);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    bool stopped = false;
    {
        // Lets another thread find and kill this child while it is waited for. The enclosing block
        // ends the registration right after the wait, before the output is read, since the system
        // may reuse the number of a finished process.
        const RegisteredTesseractChild registration(process.processId());
        QElapsedTimer clock;
        clock.start();
        // A pass that waits for a processor on a busy machine is not hanging: only the child's
        // own time counts towards its limit.
        const TaskClock child_time = TaskClock::process(process.processId());
        // Runs on every way out of the block, so the time spent waiting for killed children is
        // counted as well.
        const auto count_wait =
            qScopeGuard([&clock] { t_tesseract_child_ms += static_cast<double>(clock.nsecsElapsed()) / 1e6; });
        // Wakes every POLL_MS to look at the cancel callback and the limit. A false return can
        // also mean that the child has already ended, hence the state check that follows.
        while (!process.waitForFinished(POLL_MS)) {
            if (process.state() == QProcess::NotRunning)
                break;
            const bool stop = asked_to_stop(cancel);
            // Both clocks must reach the limit. With 8000 ms, a child that has run for 9 s but
            // used only 3 s of its own time continues; it is stopped once its own time also
            // reaches 8 s.
            if (stop || (timeout_ms && clock.elapsed() >= *timeout_ms && child_time.elapsed().count() >= *timeout_ms)) {
                stopped = true;
                if (stop && cancelled)
                    *cancelled = true;
                process.kill();
                process.waitForFinished(-1);
                break;
            }
        }
    }
    // A child killed through terminate_running_tesseract_children ends up here as a crash: it
    // gives nullopt without the cancelled flag.
    if (stopped || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    QFile file(base + suffix);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

double thread_tesseract_child_ms()
{
    return t_tesseract_child_ms;
}

// An empty list stands for "unknown" after any failure. The extraction methods turn it into
// nullopt so that filter_available leaves the selection alone.
QStringList list_installed_models()
{
    try {
        const CompletedProcess run = tesseract_listing_answer(10000);
        if (run.exit_code != 0)
            return {};
        // The listing may arrive on either stream, so both are parsed as one text.
        return parse_model_listing(run.stdout_text + QLatin1Char('\n') + run.stderr_text);
    } catch (const std::exception&) {
        return {};
    }
}

// Keeps one name per line and drops anything with a space or a closing colon. The heading "List of
// available languages (3):" goes, while "eng" and "script/Latin" stay.
QStringList parse_model_listing(const QString& listing)
{
    QStringList out;
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        const QString name = line.trimmed();
        if (name.isEmpty() || name.contains(QLatin1Char(' ')) || name.endsWith(QLatin1Char(':')))
            continue;
        out << name;
    }
    return out;
}

// Holds the process number in the shared set for exactly the lifetime of the object, so an early
// return or an exception cannot leave it behind.
RegisteredTesseractChild::RegisteredTesseractChild(qint64 pid) : _pid(pid)
{
    std::lock_guard lock(running_children().mutex);
    running_children().pids.insert(_pid);
}

RegisteredTesseractChild::~RegisteredTesseractChild()
{
    std::lock_guard lock(running_children().mutex);
    running_children().pids.erase(_pid);
}

} // namespace ocr_detail

using namespace ocr_detail;

namespace {

// The selection plus whether a cancel ended it (then nothing may be cached).
OCRLanguageSelection detect_langs_impl(const pdf::PdfPage* page, const std::optional<QString>& file_path,
                                       std::optional<int> page_index, const std::optional<QString>& source_language,
                                       const std::optional<QStringList>& available_languages,
                                       const std::optional<QString>& native_text,
                                       const std::optional<QImage>& image_for_detection, const OcrCancel& cancel,
                                       bool* cancelled)
{
    *cancelled = false;
    // Without a key the choice is neither looked up nor stored, and detection runs on every call.
    const auto key = ocr_cache::lang_key(file_path, page_index);
    // The cache holds the selection before filtering, so the installed models are applied anew on
    // each hit and a model added later can be used without detecting again.
    if (key)
        if (const auto hit = ocr_cache::lookup_lang(*key))
            return filter_available(*hit, available_languages);

    ScriptScores scores = score_native_scripts(native_text ? *native_text : native_text_of(page));
    double osd_confidence = 0;
    int rotate = 0;
    // A child is started for detection only when the native text points to no script. When the
    // text does decide, the turn stays 0.
    if (scores.detected_scripts.isEmpty()) {
        std::optional<QImage> image = image_for_detection;
        if (!image && page)
            image = render_page(page, DETECTION_ZOOM);
        if (image) {
            bool stopped = false;
            const auto report = run_tesseract_pass(*image, QStringLiteral("osd"), {}, TesseractOutput::Osd,
                                                   std::nullopt, cancel, &stopped);
            // Returns before the store at the end, so a choice cut short by a cancel is not
            // remembered for the page.
            if (stopped) {
                *cancelled = true;
                return choose_models({}, {}, scores.alpha_total, 0, source_language);
            }
            if (report) {
                const auto [name, confidence] = parse_osd_report(*report);
                osd_confidence = confidence;
                rotate = parse_osd_rotation(*report);
                // Scripts from the report all get the same fixed score, and the stable sort then
                // keeps their order: Japanese gives japanese before han.
                for (const QString& script : scripts_from_osd_name(name))
                    scores.scores.emplace_back(script, 0.55);
                ConfidenceSummary sorted = scores.scores;
                std::stable_sort(sorted.begin(), sorted.end(),
                                 [](const auto& a, const auto& b) { return a.second > b.second; });
                scores.detected_scripts.clear();
                for (const auto& entry : sorted)
                    scores.detected_scripts << entry.first;
            }
        }
    }
    OCRLanguageSelection selection =
        choose_models(scores.detected_scripts, scores.scores, scores.alpha_total, osd_confidence, source_language);
    // Set before the selection is stored, so a later cache hit turns the page the same way without
    // another detection run.
    selection.rotate = rotate;
    if (key)
        ocr_cache::store_lang(*key, selection);
    return filter_available(selection, available_languages);
}

QString file_label(const std::optional<QString>& file_path)
{
    return file_path ? *file_path : QStringLiteral("None");
}

QString page_label(std::optional<int> page_index)
{
    return page_index ? QString::number(*page_index) : QStringLiteral("None");
}

// Whether two boxes cover substantially the same place: intersection over union of at least one
// half, or the centre of either inside the other (a box read taller or wider still counts).
bool same_place(const OCRWordBox& a, const OCRWordBox& b)
{
    // Strictly positive overlap is required in both directions, so boxes that merely touch are
    // different places.
    const double overlap_x = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double overlap_y = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    if (overlap_x <= 0.0 || overlap_y <= 0.0)
        return false;
    const double overlap = overlap_x * overlap_y;
    // Two boxes 0.10 wide and 0.02 high, shifted by 0.01 sideways, share 0.0018 of a union of
    // 0.0022. That is well over half, so they count as one place.
    const double uni = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - overlap;
    if (overlap >= 0.5 * uni)
        return true;
    const auto centre_inside = [](const OCRWordBox& w, const OCRWordBox& box) {
        const double cx = (w.x0 + w.x1) / 2.0;
        const double cy = (w.y0 + w.y1) / 2.0;
        return cx >= box.x0 && cx <= box.x1 && cy >= box.y0 && cy <= box.y1;
    };
    return centre_inside(a, b) || centre_inside(b, a);
}

// Adds one pass's words to those of the earlier passes. Passes over the same page read most words
// again a pixel or so apart, so the exact-box identity alone would keep each of them twice and the
// viewer would find and copy every passage twice; a word an earlier pass already read at about
// the same place is left out, the earlier reading standing as it does for identical boxes.
void join_pass_words(std::vector<OCRWordBox>& kept, const std::vector<OCRWordBox>& pass)
{
    // Built from the earlier passes alone and not extended in the loop, so words of the same pass
    // are never compared with each other and a word that one pass reads twice is kept twice. The
    // map holds indices, which stay valid while kept grows.
    QHash<QString, std::vector<size_t>> earlier;
    for (size_t i = 0; i < kept.size(); ++i)
        earlier[text::casefold(kept[i].token)].push_back(i);
    for (const OCRWordBox& w : pass) {
        const auto found = earlier.constFind(text::casefold(w.token));
        const bool read_before = found != earlier.constEnd()
                                 && std::any_of(found->begin(), found->end(),
                                                [&](size_t i) { return same_place(kept[i], w); });
        if (!read_before)
            kept.push_back(w);
    }
}

} // namespace

// The cancelled flag is not passed on: after a cancel the caller gets a selection made from the
// source language or the fallback models.
OCRLanguageSelection detect_page_langs(const pdf::PdfPage* page, const std::optional<QString>& file_path,
                                       std::optional<int> page_index, const std::optional<QString>& source_language,
                                       const std::optional<QStringList>& available_languages,
                                       const std::optional<QString>& native_text,
                                       const std::optional<QImage>& image_for_detection, const OcrCancel& cancel)
{
    bool cancelled = false;
    return detect_langs_impl(page, file_path, page_index, source_language, available_languages, native_text,
                             image_for_detection, cancel, &cancelled);
}

PageOCRResult extract_page_ocr_text(const pdf::PdfPage* page, const std::optional<QString>& file_path,
                                    std::optional<int> page_index, const std::optional<QString>& source_language,
                                    double scale, const std::optional<QString>& profile, const OcrCancel& cancel)
{
    try {
        _configure_tesseract_command();
        const bool balanced = profile_of(profile) == QLatin1String("balanced");
        const TesseractInvocation invocation = tesseract_invocation();
        const QString tessdata = invocation.environment.value(QStringLiteral("TESSDATA_PREFIX"));
        // Part of the text key, so text read with another command or other model files is looked
        // up under a different key.
        const QString signature = ocr_cache::runtime_signature(
            invocation.command, tessdata.isEmpty() ? std::nullopt : std::optional<QString>(tessdata));
        const auto key = ocr_cache::text_key(file_path, page_index, scale, profile, source_language, signature);
        if (key) {
            if (const auto hit = ocr_cache::lookup_text(*key))
                return *hit;
            if (const auto hit = ocr_cache::load_text_payload(*key)) {
                // Copies the disk hit into memory so that the next request for this key needs no
                // file access.
                ocr_cache::store_text(*key, *hit);
                return *hit;
            }
        }
        // Never renders below scale 1, although the key keeps the scale that was asked for.
        const auto image = render_page(page, std::max(1.0, scale));
        if (!image)
            return empty_result();
        const QStringList installed = list_installed_models();
        bool cancelled = false;
        const OCRLanguageSelection selection =
            detect_langs_impl(page, file_path, page_index, source_language,
                              installed.isEmpty() ? std::nullopt : std::optional<QStringList>(installed),
                              native_text_of(page), image, cancel, &cancelled);
        if (cancelled)
            return empty_result();
        // Passes read the page upright; the text does not depend on the turn.
        const QImage upright = rotated_upright(*image, selection.rotate);

        struct Pass {
            QString options;
            int variant; // 0 page image, 1 contrast-stretched, 2 sharpened
        };
        // Both profiles hold the same four passes. Balanced moves the contrast-stretched one to
        // second place, so that two different images have been tried before it may stop early.
        const std::vector<Pass> passes = balanced ? std::vector<Pass>{{OPT_PSM6, 0}, {OPT_PSM11, 1}, {OPT_PSM3, 0}, {OPT_PSM4, 2}}
                                                  : std::vector<Pass>{{OPT_PSM6, 0}, {OPT_PSM3, 0}, {OPT_PSM11, 1}, {OPT_PSM4, 2}};
        // Made when a pass first needs them and kept outside the loop, because the input pointer
        // refers into them.
        std::optional<QImage> stretched, sharp;
        QString best;
        bool any_pass_ran = false;
        for (size_t i = 0; i < passes.size(); ++i) {
            const Pass& pass = passes[i];
            const QImage* input = &upright;
            if (pass.variant == 1) {
                if (!stretched)
                    stretched = contrast_stretched(upright);
                input = &*stretched;
            } else if (pass.variant == 2) {
                if (!sharp)
                    sharp = sharpened(upright);
                input = &*sharp;
            }
            bool stopped = false;
            const auto out = run_tesseract_pass(*input, selection.lang_string, options_of(pass.options),
                                                TesseractOutput::Text,
                                                balanced ? std::optional<int>(BALANCED_PASS_TIMEOUT_MS) : std::nullopt,
                                                cancel, &stopped);
            // A cancel also discards the text of the passes already finished, so a partial reading
            // is neither returned nor cached.
            if (stopped)
                return empty_result();
            if (out) {
                any_pass_ran = true;
                const QString normalised = text::collapse_whitespace(*out);
                // The longest reading wins, and on equal length the earlier pass is kept.
                if (text::length(normalised) > text::length(best))
                    best = normalised;
            }
            // Checked after the first two passes only. Readings of 60 and then 85 characters stop
            // after the second pass; if the third is the first to reach 80, the fourth still runs.
            if (balanced && i <= 1 && text::length(best) >= BALANCED_ENOUGH_CHARS)
                break;
        }
        PageOCRResult result = PageOCRResult::from_selection(selection);
        result.ocr_text = best;
        result.no_pass_ran = !any_pass_ran;
        // An empty text is not cached, so the page is recognised again at the next request.
        if (key && !best.isEmpty()) {
            ocr_cache::store_text(*key, result);
            ocr_cache::save_text_payload(*key, result);
        }
        return result;
    } catch (const std::exception& failure) {
        ocr_core_log.exception(LogLevel::Error,
                         QStringLiteral("OCR text extraction failed (file=%1 page=%2).")
                             .arg(file_label(file_path), page_label(page_index)),
                         failure);
        return empty_result();
    }
}

PageOCRResult extract_page_ocr_word_ratios(const pdf::PdfPage* page, const std::optional<QString>& file_path,
                                           std::optional<int> page_index, const std::optional<QString>& source_language,
                                           double min_confidence, double scale, const std::optional<QString>& profile,
                                           const OcrCancel& cancel)
{
    const bool fast = profile_of(profile) == QLatin1String("viewer_fast");
    // Every profile other than viewer_fast is keyed as "full" and so shares one cache entry for
    // the same page, scale and confidence.
    const QString profile_name = fast ? QStringLiteral("viewer_fast") : QStringLiteral("full");
    std::optional<ocr_cache::WordKey> key;
    try {
        key = ocr_cache::word_key(file_path, page_index, scale, min_confidence, profile_name);
        if (key) {
            if (const auto hit = ocr_cache::lookup_words(*key))
                return *hit;
            if (const auto hit = ocr_cache::load_word_payload_into_memory(*key))
                return *hit;
        }
    } catch (const std::exception&) {
        // A failing cache must not prevent recognition. Without the key the page is read normally
        // and the result is not stored.
        key.reset();
    }
    try {
        _configure_tesseract_command();
        const auto image = render_page(page, std::max(1.0, scale));
        if (!image)
            return empty_result();
        const QStringList installed = list_installed_models();
        bool cancelled = false;
        const OCRLanguageSelection selection =
            detect_langs_impl(page, file_path, page_index, source_language,
                              installed.isEmpty() ? std::nullopt : std::optional<QStringList>(installed),
                              native_text_of(page), image, cancel, &cancelled);
        if (cancelled)
            return empty_result();
        // Passes read the page upright; their boxes are turned back onto the page as shown.
        const QImage upright = rotated_upright(*image, selection.rotate);

        std::optional<QImage> stretched;
        const auto stretched_image = [&]() -> const QImage& {
            if (!stretched)
                stretched = contrast_stretched(upright);
            return *stretched;
        };
        std::optional<QImage> sharp;
        bool any_pass_ran = false;
        bool stopped = false;
        std::vector<OCRWordBox> words;
        // Runs one pass and joins its words to those gathered so far; a failed pass adds nothing.
        // Each call overwrites stopped, so it must be checked before the next call or a cancel
        // would be lost.
        const auto run = [&](const QImage& input, const QString& options, int pass_index) {
            const auto tsv = run_tesseract_pass(input, selection.lang_string, options_of(options), TesseractOutput::Tsv,
                                                std::nullopt, cancel, &stopped);
            if (!tsv)
                return;
            any_pass_ran = true;
            // The boxes are scaled by the size of the turned image, the one the pass read. They
            // are mapped back before joining because the words already gathered are in page
            // coordinates.
            std::vector<OCRWordBox> read = parse_tsv_words(*tsv, upright.width(), upright.height(), min_confidence, pass_index);
            if (selection.rotate != 0)
                for (OCRWordBox& w : read)
                    map_box_from_rotated(w, selection.rotate);
            join_pass_words(words, read);
        };
        run(upright, OPT_PSM6, 0);
        if (stopped)
            return empty_result();
        if (fast) {
            // Copies are removed first so that they count towards neither the number of words nor
            // the share of confident ones.
            const auto distinct = dedupe_words(words);
            const auto confident = std::count_if(distinct.begin(), distinct.end(),
                                                 [](const OCRWordBox& w) { return w.confidence >= FAST_CONFIDENT_WORD; });
            const double share = distinct.empty() ? 0.0 : static_cast<double>(confident) / distinct.size();
            if (static_cast<int>(distinct.size()) < FAST_MIN_DISTINCT_WORDS || share < FAST_CONFIDENT_SHARE)
                run(stretched_image(), OPT_PSM11, 1);
        } else {
            run(upright, OPT_PSM3, 1);
            if (!stopped)
                run(stretched_image(), OPT_PSM11, 2);
            if (!stopped) {
                sharp = sharpened(upright);
                run(*sharp, OPT_PSM4, 3);
            }
        }
        if (stopped)
            return empty_result();
        PageOCRResult result = PageOCRResult::from_selection(selection);
        // Duplicates go first, while line numbers still name their pass; after the lines are
        // rebuilt, the lower number would no longer mean the earlier pass.
        result.words = set_words_in_page_lines(dedupe_words(words));
        result.no_pass_ran = !any_pass_ran;
        // A page no pass could read is recognised again once OCR works; one that was read and
        // holds no word is remembered like any other.
        if (key && any_pass_ran) {
            ocr_cache::store_words(*key, result);
            ocr_cache::save_word_payload(*key, result);
        }
        return result;
    } catch (const std::exception& failure) {
        ocr_core_log.exception(LogLevel::Error,
                         QStringLiteral("OCR word extraction failed (file=%1 page=%2).")
                             .arg(file_label(file_path), page_label(page_index)),
                         failure);
        return empty_result();
    }
}

// Looks only in memory and never starts recognition or reads a payload from disk. The stamp holds
// the file's size and modification time, so results of a changed file do not match.
std::optional<PageOCRResult> get_cached_page_ocr_word_ratios(const QString& file_path, int page_index)
{
    try {
        const ocr_cache::SourceStamp stamp = ocr_cache::source_stamp(file_path);
        if (stamp.path.isEmpty())
            return std::nullopt;
        return ocr_cache::lookup_words_any(stamp.path, stamp.size, stamp.mtime_ns, page_index);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only sends the signal and counts the children it reached; each thread waiting in
// run_tesseract_pass then notices the end and cleans up. The lock is held throughout so that no
// registration changes the set during the loop.
int terminate_running_tesseract_children()
{
    RunningChildren& r = running_children();
    std::lock_guard lock(r.mutex);
    int signalled = 0;
    // The check for a positive number matters because kill treats 0 and negative values as process
    // groups, and 0 would hit this program's own group.
    for (const qint64 pid : r.pids)
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++signalled;
    return signalled;
}

namespace {

// Adapts the word cache to the interface other code uses, passing on token and box in reading
// order. No value means nothing is cached, while an empty word list means the page was read and
// holds no words.
class WordCacheSource final : public CachedOcrWordSource {
public:
    std::optional<PageOcrWords> get_cached_page_ocr_word_ratios(const QString& file_path, int page_index) override
    {
        // The namespace must be spelled out, since the plain name would find this method itself
        // and not the free function.
        const auto result = velmoran::get_cached_page_ocr_word_ratios(file_path, page_index);
        if (!result)
            return std::nullopt;
        PageOcrWords out;
        for (const OCRWordBox& w : result->words)
            out.words.push_back({w.token, w.x0, w.y0, w.x1, w.y1});
        return out;
    }
};

} // namespace

// Connects the caches to the two services that need them, so it has to run before either is used.
void install_page_ocr_services()
{
    set_cached_ocr_word_source(std::make_shared<WordCacheSource>());
    // Removing or replacing the OCR runtime makes every cached result stale, in memory and on disk.
    ocr_install::set_ocr_cache_clearer(
        [](const QString& disk_cache_dir) { clear_ocr_analysis_cache(true, disk_cache_dir); });
}

} // namespace velmoran
