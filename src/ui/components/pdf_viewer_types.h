#pragma once

#include "core/annotation_manager.h"
#include "core/text_selection.h"
#include "core/text_unit.h"

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// Plain records and the page geometry of the PDF viewer. Nothing here touches a widget, so the
// geometry can be checked without a viewer.
namespace velmoran {

// Zoom levels of the toolbar, keys and wheel, in percent, ascending.
inline const QList<int> ZOOM_LEVELS = {10, 25, 50, 75, 100, 125, 150, 200};
// The DPI at 100 % when a page's width or the available width is not usable.
inline constexpr int BASE_DPI = 132;
// The lowest DPI a page is drawn at, unless that alone makes it wider than
// FLOOR_CANVAS_WIDTH_LIMIT pixels (fit width's cap at the highest zoom).
inline constexpr double MIN_PAGE_DPI = 10.0;
inline constexpr double FLOOR_CANVAS_WIDTH_LIMIT = 1600.0;
// The page column's margins and the gap between pages, in pixels.
inline constexpr int PAGE_COLUMN_MARGIN = 20;
inline constexpr int PAGE_COLUMN_SPACING = 20;

// A page's display size in PDF points (rotation and crop box applied).
struct PageMetrics {
    double width_points = 0.0;
    double height_points = 0.0;
};

// The render cache keeps units in this flat form: (x, y, width, height, text, block, line, word,
// unit).
struct CompactTextUnit {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    QString text;
    int block = 0;
    int line = 0;
    int word = 0;
    QString unit;
};
using CompactTextUnits = std::vector<CompactTextUnit>;

struct PageReading;

// One page of the process-wide render cache. A lookup hands out a shallow copy: the image and
// the unit list are shared with the cache. Nothing draws into a page image once it is made, so
// it is handed on as it is (a write would detach it from the cache anyway).
struct RenderCacheEntry {
    QImage image;
    std::shared_ptr<const CompactTextUnits> words;
    // The page's reading for the canvas it was drawn for, when it was worked out with the words.
    std::shared_ptr<const PageReading> reading;
    bool should_try_ocr = false;
    bool ocr_complete = true;
    qint64 cache_bytes = 0;
};

// The point of a page (fractions 0..1 of its canvas) that stays at the viewport's centre.
struct ViewAnchor {
    int page = 0;
    double x = 0.0;
    double y = 0.0;

    bool operator==(const ViewAnchor&) const = default;
};

// The armed annotation tool of a viewer.
enum class AnnotationToolMode { None, Note };
QString annotation_tool_mode_to_string(AnnotationToolMode mode);
std::optional<AnnotationToolMode> annotation_tool_mode_from_string(const QString& value);

// One viewer's view, moved between viewers of the process.
struct ReaderState {
    std::optional<ViewAnchor> view_anchor;
    int current_page_index = 0;
    // Missing or 0 keeps the receiving viewer's zoom.
    std::optional<int> zoom_percentage;
    // "width", "page" or none for an explicit zoom.
    std::optional<QString> fit_mode;
    QString search_text;
    // 0-based page -> the page's selected text.
    QMap<int, QString> selections;
};

// One hit of find in document: a 0-based page and the hit's box as page fractions.
struct PdfFindMatch {
    int page_index = 0;
    text_selection::PageFractionRect rect;

    bool operator==(const PdfFindMatch&) const = default;
};

// A recognised word as find reads it: the token trimmed and case-folded, its box as page fractions.
struct FindWord {
    QString text;
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
};
using FindWords = QList<FindWord>;

// A recognised word as the process-wide OCR word cache keeps it: box fractions, the token as
// received and its block, line and word numbers.
struct CompactOcrWord {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    QString token;
    int block = 0;
    int line = 0;
    int word = 0;

    bool operator==(const CompactOcrWord&) const = default;
};
using CompactOcrWords = QList<CompactOcrWord>;

// The stored highlights and notes of one page.
using HighlightRecords = QList<HighlightRecord>;
using NoteRecords = QList<NoteRecord>;

// Page geometry. The zoom is a percentage of "fit width": the available page width less 3
// pixels, capped at 800 pixels. Each page gets its own DPI so that all pages of a document show
// at the same pixel width whatever their size in points.
namespace viewer_geometry {

// The render DPI of a page `width_points` wide when `available_width` pixels are free for pages
// (0 or less: not known) at `zoom` percent: a whole number, never below 10, except for a page so
// large that 10 DPI would draw it wider than FLOOR_CANVAS_WIDTH_LIMIT, which gets the fraction
// that draws it at the target width.
double page_dpi(double width_points, int available_width, int zoom);
// The canvas size of a page rendered at `dpi`: each side truncated, at least 1.
QSize page_canvas_size(const PageMetrics& metrics, double dpi);
// The next zoom level above (direction > 0) or below the current zoom; 200 and 10 at the ends.
int zoom_step_target(int current_zoom, int direction);
// The fit-page zoom for a page, or none when the page has no usable size: the zoom at which the
// page at fit width fills the available height, truncated, within 10..100.
std::optional<int> fit_page_zoom(const PageMetrics& metrics, int available_page_width, int viewport_height);

} // namespace viewer_geometry

// The pure parts of find in document.
namespace viewer_find {

// Hiragana, katakana, CJK ideographs and compatibility ideographs.
bool is_cjk(char32_t c);
// Each value clamped to 0..1, each pair ordered.
text_selection::PageFractionRect normalized_rect(double x0, double y0, double x1, double y1);
// Each value times 10000, rounded: two hits with one key are one match.
std::array<qint64, 4> rect_key(const text_selection::PageFractionRect& rect);
// The query's hits on a page's recognised words, in word order. Several tokens match consecutive
// words one token each; one token matches inside a word, and a CJK token, which recognition often
// splits, may also be joined from a few neighbouring words.
QList<text_selection::PageFractionRect> ocr_word_hits(const FindWords& words, const QString& query);

} // namespace viewer_find

// OCR units whose centre lies in no native unit, after the native units.
TextUnits _merge_ocr_units(const TextUnits& native_units, const TextUnits& ocr_units);

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::TextUnits)
