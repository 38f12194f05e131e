// Zoom, fit modes and page geometry of the viewer.
#include "ui/components/pdf_viewer.h"

#include "core/i18n.h"
#include "ui/components/pdf_annotations.h"

#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace velmoran {

QString annotation_tool_mode_to_string(AnnotationToolMode mode)
{
    return mode == AnnotationToolMode::Note ? QStringLiteral("note") : QStringLiteral("none");
}

std::optional<AnnotationToolMode> annotation_tool_mode_from_string(const QString& value)
{
    if (value == QStringLiteral("none"))
        return AnnotationToolMode::None;
    if (value == QStringLiteral("note"))
        return AnnotationToolMode::Note;
    return std::nullopt;
}

namespace viewer_geometry {

double page_dpi(double width_points, int available_width, int zoom)
{
    const double base = std::trunc(BASE_DPI * zoom / 100.0);
    if (available_width <= 0 || width_points <= 0)
        return base;
    const double fit_width = std::clamp(double(available_width - 3), 1.0, 800.0);
    const double target_width = fit_width * zoom / 100.0;
    // Half-way values go to the even neighbour.
    const double dpi = std::nearbyint(target_width / width_points * 72.0);
    if (dpi >= MIN_PAGE_DPI)
        return dpi;
    // The floor keeps an ordinary page legible in a viewer squeezed to a few pixels. A page so
    // large in points that the floor alone makes it wider than any page at the highest zoom would
    // get a canvas of millions of pixels, mostly off screen: it takes the target width like any
    // other page, at the fraction of a DPI that gives.
    if (width_points * MIN_PAGE_DPI / 72.0 <= FLOOR_CANVAS_WIDTH_LIMIT)
        return MIN_PAGE_DPI;
    return target_width / width_points * 72.0;
}

QSize page_canvas_size(const PageMetrics& metrics, double dpi)
{
    const double scale = dpi / 72.0;
    // A fractional DPI lands a hair below the whole pixel it means.
    const auto side = [scale](double points) {
        return std::max(1, static_cast<int>(std::trunc(points * scale + 1e-6)));
    };
    return {side(metrics.width_points), side(metrics.height_points)};
}

int zoom_step_target(int current_zoom, int direction)
{
    if (direction > 0) {
        for (int level : ZOOM_LEVELS)
            if (level > current_zoom)
                return level;
        return ZOOM_LEVELS.last();
    }
    for (auto it = ZOOM_LEVELS.crbegin(); it != ZOOM_LEVELS.crend(); ++it)
        if (*it < current_zoom)
            return *it;
    return ZOOM_LEVELS.first();
}

std::optional<int> fit_page_zoom(const PageMetrics& metrics, int available_page_width, int viewport_height)
{
    const double available_width = std::max(1, available_page_width - 3);
    const double available_height = std::max(1, viewport_height - 28);
    if (metrics.width_points <= 0 || metrics.height_points <= 0)
        return std::nullopt;
    const double height_at_fit_width = metrics.height_points * std::min(800.0, available_width) / metrics.width_points;
    const int target = static_cast<int>(std::trunc(available_height / height_at_fit_width * 100.0));
    return std::clamp(target, 10, 100);
}

} // namespace viewer_geometry

int PDFViewer::_available_page_width() const
{
    const int viewport_width = _scroll_area->viewport()->width();
    if (viewport_width <= 0)
        return 0;
    return std::max(1, viewport_width - 2 * PAGE_COLUMN_MARGIN);
}

double PDFViewer::_current_dpi(int page_index) const
{
    if (page_index < 0 || page_index >= page_metrics.size())
        return viewer_geometry::page_dpi(0, 0, zoom_percentage);
    const int available = _render_available_width > 0 ? _render_available_width : _available_page_width();
    return viewer_geometry::page_dpi(page_metrics[page_index].width_points, available, zoom_percentage);
}

QSize PDFViewer::_page_size_for_index(int page_index) const
{
    const PageMetrics metrics = page_metrics.value(page_index);
    return viewer_geometry::page_canvas_size(metrics, _current_dpi(page_index));
}

QRect PDFViewer::_page_rect(int page_index) const
{
    // As laid out: a zoom in progress asks where pages were before it.
    if (page_index < 0 || page_index >= _laid_page_sizes.size() || page_index + 1 >= _page_tops.size())
        return {};
    const QSize size = _laid_page_sizes[page_index];
    const int inner = std::max(0, _pages_container->width() - 2 * PAGE_COLUMN_MARGIN);
    const int x = PAGE_COLUMN_MARGIN + std::max(0, (inner - size.width()) / 2);
    return {x, _page_tops[page_index], size.width(), size.height()};
}

int PDFViewer::_page_nearest(double y) const
{
    if (_page_tops.size() < 2)
        return 0;
    const int pages = static_cast<int>(_page_tops.size()) - 1;
    // The last page whose top lies at or above `y`; its centre or a neighbour's is the nearest.
    const auto after = std::upper_bound(_page_tops.cbegin(), _page_tops.cbegin() + pages, static_cast<int>(y));
    const int at = std::clamp(static_cast<int>(after - _page_tops.cbegin()) - 1, 0, pages - 1);
    int best = at;
    double best_distance = -1;
    for (int page = std::max(0, at - 1); page <= std::min(pages - 1, at + 1); ++page) {
        const double centre = _page_tops[page] + (_page_tops[page + 1] - _page_tops[page] - PAGE_COLUMN_SPACING) / 2.0;
        const double distance = std::abs(centre - y);
        if (best_distance < 0 || distance < best_distance) {
            best = page;
            best_distance = distance;
        }
    }
    return best;
}

void PDFViewer::_compute_page_tops()
{
    _page_tops.clear();
    _page_tops.reserve(page_count + 1);
    _laid_page_sizes.clear();
    _laid_page_sizes.reserve(page_count);
    int top = PAGE_COLUMN_MARGIN;
    int widest = 0;
    for (int page = 0; page < page_count; ++page) {
        _page_tops.append(top);
        const QSize size = _page_size_for_index(page);
        _laid_page_sizes.append(size);
        top += size.height() + PAGE_COLUMN_SPACING;
        widest = std::max(widest, size.width());
    }
    _page_tops.append(top);
    _column_width = widest + 2 * PAGE_COLUMN_MARGIN;
}

void PDFViewer::_place_canvases()
{
    for (PDFPageLabel* canvas : page_widgets)
        if (canvas)
            canvas->setGeometry(_page_rect(canvas->page_index()));
}

std::optional<ViewAnchor> PDFViewer::_capture_view_anchor() const
{
    if (page_widgets.isEmpty())
        return std::nullopt;
    const double centre_y = _scroll_area->verticalScrollBar()->value() + _scroll_area->viewport()->height() / 2.0;
    const double centre_x = _scroll_area->horizontalScrollBar()->value() + _scroll_area->viewport()->width() / 2.0;
    int page = current_page_index;
    if (page < 0 || page >= page_widgets.size())
        page = _page_nearest(centre_y);
    const QRect canvas = _page_rect(page);
    const double x = (centre_x - canvas.x()) / std::max(1, canvas.width());
    const double y = (centre_y - canvas.y()) / std::max(1, canvas.height());
    return ViewAnchor{page, std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

void PDFViewer::_restore_view_anchor(const std::optional<ViewAnchor>& anchor)
{
    if (!anchor || anchor->page < 0 || anchor->page >= page_widgets.size())
        return;
    const QRect canvas = _page_rect(anchor->page);
    QScrollBar* vertical = _scroll_area->verticalScrollBar();
    const int target_y = canvas.y() + static_cast<int>(std::nearbyint(anchor->y * canvas.height()));
    vertical->setValue(std::clamp(target_y - _scroll_area->viewport()->height() / 2, vertical->minimum(),
                                  vertical->maximum()));
    QScrollBar* horizontal = _scroll_area->horizontalScrollBar();
    const int target_x = canvas.x() + static_cast<int>(std::nearbyint(anchor->x * canvas.width()));
    horizontal->setValue(std::clamp(target_x - _scroll_area->viewport()->width() / 2, horizontal->minimum(),
                                    horizontal->maximum()));
    _sync_canvas_pool_to_view();
}

void PDFViewer::_relayout_page_column()
{
    _compute_page_tops();
    // The column is as tall as the whole document; only the canvases near the view are in it.
    const int height = page_count > 0 ? _page_tops.last() : 0;
    _pages_container->setMinimumSize(page_count > 0 ? _column_width : 0, height);
    // Setting the flag makes the scroll area size its widget and scroll ranges now rather than on
    // its next layout pass, so page positions are final before an anchor is restored.
    _scroll_area->setWidgetResizable(true);
    _place_canvases();
    _scroll_area->viewport()->update();
}

void PDFViewer::_refresh_page_sizes(bool preserve_view_anchor, const std::optional<ViewAnchor>& view_anchor)
{
    if (page_widgets.isEmpty())
        return;
    std::optional<ViewAnchor> anchor = view_anchor;
    if (!anchor && preserve_view_anchor)
        anchor = _capture_view_anchor();
    _capture_selection_restore_snapshots();

    ++_render_generation;
    _demote_active_renders();
    _prefetch_queue.clear();
    _prefetch_timer->stop();

    _render_available_width = _available_page_width();
    for (PDFPageLabel* canvas : _canvases()) {
        const int page = canvas->page_index();
        const QSize size = _page_size_for_index(page);
        if (canvas->size() != size) {
            canvas->setFixedSize(size);
            canvas->invalidate_text_units();
            // The preview of a drag across pages is drawn in the old size's pixels; the selection
            // it showed comes back with the page.
            canvas->clear_cross_page_preview();
            _page_native_units.remove(page);
        } else if (canvas->has_selection()) {
            // The page keeps its units and selection: no snapshot needs replaying. A page that
            // lost its selection to an earlier refresh and awaits its render keeps its snapshot.
            _selection_snapshots.remove(page);
        }
        _apply_page_annotations(page);
        _set_page_search_matches(page);
    }
    _relayout_page_column();
    _restore_view_anchor(anchor);
    _update_visible_pages();
}

void PDFViewer::_set_zoom_percentage(int zoom_value)
{
    _view_fit_mode.reset();
    zoom_percentage = zoom_value;
    zoom_display_label->setText(QString::number(zoom_value) + QLatin1Char('%'));
    _refresh_fit_button_states();
    _update_zoom_accessibility();
    _refresh_page_sizes(true);
    _update_toolbar_action_states();
}

void PDFViewer::_step_zoom(int direction)
{
    const int target = viewer_geometry::zoom_step_target(zoom_percentage, direction);
    if (target != zoom_percentage)
        _set_zoom_percentage(target);
}

void PDFViewer::_fit_width()
{
    if (page_widgets.isEmpty())
        return;
    _view_fit_mode = QStringLiteral("width");
    zoom_percentage = 100;
    zoom_display_label->setText(QStringLiteral("100%"));
    _refresh_fit_button_states();
    _update_zoom_accessibility();
    _refresh_page_sizes(true);
    _update_toolbar_action_states();
}

void PDFViewer::_fit_page(const std::optional<ViewAnchor>& view_anchor)
{
    if (page_widgets.isEmpty() || page_metrics.isEmpty())
        return;
    const PageMetrics& metrics = page_metrics[std::clamp(current_page_index, 0, int(page_metrics.size()) - 1)];
    const std::optional<int> target =
        viewer_geometry::fit_page_zoom(metrics, _available_page_width(), _scroll_area->viewport()->height());
    if (!target)
        return;
    _view_fit_mode = QStringLiteral("page");
    zoom_percentage = *target;
    zoom_display_label->setText(QString::number(*target) + QLatin1Char('%'));
    _refresh_fit_button_states();
    _update_zoom_accessibility();
    if (view_anchor) {
        _refresh_page_sizes(false, view_anchor);
    } else {
        // Asked for by the user: the current page is shown whole, not the point the view was on.
        const int page = std::clamp(current_page_index, 0, int(page_widgets.size()) - 1);
        _refresh_page_sizes(true);
        QScrollBar* vertical = _scroll_area->verticalScrollBar();
        const QRect area = _page_rect(page);
        const int viewport_height = _scroll_area->viewport()->height();
        vertical->setValue(std::clamp(area.top() - std::max(0, viewport_height - area.height()) / 2,
                                      vertical->minimum(), vertical->maximum()));
        current_page_index = page;
        _update_visible_pages();
    }
    _update_toolbar_action_states();
}

void PDFViewer::_show_zoom_options_menu()
{
    I18n& translator = I18n::instance();
    QMenu menu(this);
    QAction* fit_width = menu.addAction(translator.t(QStringLiteral("fit_width")));
    QAction* fit_page = menu.addAction(translator.t(QStringLiteral("fit_page")));
    menu.addSeparator();
    QMap<QAction*, int> levels;
    for (int level : ZOOM_LEVELS)
        levels.insert(menu.addAction(QString::number(level) + QLatin1Char('%')), level);
    // The narrow toolbar has no annotation options button: its sections join the zoom menu.
    if (_toolbar_mode == PdfToolbarMode::Narrow && project_source_id) {
        add_menu_header(&menu, _localized_or(translator, QStringLiteral("annotation_options"),
                                      QStringLiteral("Annotation options")));
        _populate_highlight_options_menu(&menu);
        add_menu_header(&menu, translator.t(QStringLiteral("note")));
        _populate_note_options_menu(&menu);
    }
    QAction* chosen = menu.exec(zoom_display_label->mapToGlobal(zoom_display_label->rect().bottomLeft()));
    if (!chosen)
        return;
    if (chosen == fit_width)
        _fit_width();
    else if (chosen == fit_page)
        _fit_page();
    else if (levels.contains(chosen))
        _set_zoom_percentage(levels.value(chosen));
}

} // namespace velmoran
