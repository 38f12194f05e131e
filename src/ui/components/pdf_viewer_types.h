#pragma once

#include "core/annotation_manager.h"
#include "core/text_unit.h"

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariantMap>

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

// One page of the process-wide render cache. A lookup hands out a shallow copy: the image and
// the unit list are shared with the cache, so a caller copies the image before handing it on.
struct RenderCacheEntry {
    QImage image;
    std::shared_ptr<const CompactTextUnits> words;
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

// The stored highlights and notes of one page.
using HighlightRecords = QList<HighlightRecord>;
using NoteRecords = QList<NoteRecord>;

// Page geometry. The zoom is a percentage of "fit width": the available page width less 3
// pixels, capped at 800 pixels. Each page gets its own DPI so that all pages of a document show
// at the same pixel width whatever their size in points.
namespace viewer_geometry {

// The render DPI of a page `width_points` wide when `available_width` pixels are free for pages
// (0 or less: not known) at `zoom` percent. Never below 10.
int page_dpi(double width_points, int available_width, int zoom);
// The canvas size of a page rendered at `dpi`: each side truncated, at least 1.
QSize page_canvas_size(const PageMetrics& metrics, int dpi);
// The next zoom level above (direction > 0) or below the current zoom; 200 and 10 at the ends.
int zoom_step_target(int current_zoom, int direction);
// The fit-page zoom for a page, or none when the page has no usable size: the zoom at which the
// page at fit width fills the available height, truncated, within 10..100.
std::optional<int> fit_page_zoom(const PageMetrics& metrics, int available_page_width, int viewport_height);

} // namespace viewer_geometry

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::TextUnits)
