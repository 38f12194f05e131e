// What a page canvas paints over its page: highlights, selection, find matches, the loading state
// and the OCR badge; and the sticky-note markers it hosts.
#include "ui/components/pdf_page_label.h"

#include "core/i18n.h"
#include "util/text.h"
#include "ui/components/note_editor_dialog.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace velmoran {

namespace {

// A missing, blank or unparsable stored colour falls back to HIGHLIGHT_COLOR. A valid one is used
// exactly as parsed, its alpha included, and no translucency is added here.
QColor highlight_fill(const HighlightRecord& highlight)
{
    const QString text = highlight.color.value_or(QString()).trimmed();
    if (text.isEmpty())
        return HIGHLIGHT_COLOR;
    const QColor color = QColor::fromString(text);
    return color.isValid() ? color : HIGHLIGHT_COLOR;
}

} // namespace

// ---- Lists ----

void PDFPageLabel::set_highlights(const HighlightRecords& highlights)
{
    _highlights = highlights;
    update();
}

void PDFPageLabel::add_highlight(const HighlightRecord& highlight)
{
    _highlights.append(highlight);
    update();
}

void PDFPageLabel::remove_highlight(qint64 highlight_id)
{
    // Every record carrying the id goes, and an unknown id leaves the list as it was.
    _highlights.removeIf([highlight_id](const HighlightRecord& record) { return record.id == highlight_id; });
    update();
}

void PDFPageLabel::set_notes(const NoteRecords& notes)
{
    _notes = notes;
    // Markers are child widgets rather than something paintEvent draws, so a changed list means
    // new widgets, not just a repaint.
    _rebuild_note_markers();
}

void PDFPageLabel::add_note(const NoteRecord& note)
{
    _notes.append(note);
    _rebuild_note_markers();
}

// Replaces the record in place, so the note keeps its position in the list, and then passes the
// new data to the existing marker instead of rebuilding them all. An id with no marker skips that
// second step.
void PDFPageLabel::update_note(const NoteRecord& note)
{
    for (NoteRecord& record : _notes) {
        if (record.id == note.id) {
            record = note;
            break;
        }
    }
    if (NoteMarker* marker = _note_markers.value(note.id))
        marker->update_note(note);
}

void PDFPageLabel::remove_note(qint64 note_id)
{
    _notes.removeIf([note_id](const NoteRecord& record) { return record.id == note_id; });
    // The entry leaves the map before the widget dies, so a later layout pass cannot find it.
    // Hiding takes effect at once, while deleteLater waits for the event loop, which keeps the
    // marker alive if this runs from one of its own signals.
    if (QPointer<NoteMarker> marker = _note_markers.take(note_id)) {
        marker->hide();
        marker->deleteLater();
    }
}

void PDFPageLabel::set_search_matches(const QList<text_selection::PageFractionRect>& matches,
                                      const std::optional<text_selection::PageFractionRect>& active)
{
    _search_match_ratios = matches;
    _active_search_match_ratio = active;
    update();
}

void PDFPageLabel::set_ocr_processing_indicator(bool active)
{
    // An unchanged state returns early and costs no repaint.
    if (_ocr_processing == active)
        return;
    _ocr_processing = active;
    update();
}

// ---- Geometry ----

QRectF PDFPageLabel::_ratio_rect_to_widget(const text_selection::PageFractionRect& ratios) const
{
    // A canvas dimension of zero counts as one pixel. The fractions are clamped first and then
    // scaled: on a canvas 800 wide, x0 = -0.1 and x1 = 0.25 give a left edge of 0 and a width of
    // 200.
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    const double x0 = std::clamp(ratios.x0, 0.0, 1.0);
    const double y0 = std::clamp(ratios.y0, 0.0, 1.0);
    const double x1 = std::clamp(ratios.x1, 0.0, 1.0);
    const double y1 = std::clamp(ratios.y1, 0.0, 1.0);
    // A width or height below one pixel, also one from swapped edges, becomes one pixel, so a
    // match stays visible at small zooms.
    return {x0 * w, y0 * h, std::max(1.0, (x1 - x0) * w), std::max(1.0, (y1 - y0) * h)};
}

QRectF PDFPageLabel::_highlight_rect(const HighlightRecord& highlight) const
{
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    // Nothing is clamped to the page here: on a canvas 800 wide, x0 = -0.1 and x1 = 0.25 give a
    // left edge of -80 and a width of 280. Only the one-pixel minimum size applies.
    return {highlight.rect_x0 * w, highlight.rect_y0 * h, std::max(1.0, (highlight.rect_x1 - highlight.rect_x0) * w),
            std::max(1.0, (highlight.rect_y1 - highlight.rect_y0) * h)};
}

std::optional<qint64> PDFPageLabel::_highlight_at(QPoint point) const
{
    const QPointF at(point);
    // The search runs backwards because later highlights are painted over earlier ones, so where
    // several overlap the topmost is found first.
    for (auto it = _highlights.crbegin(); it != _highlights.crend(); ++it) {
        const QRectF rect = _highlight_rect(*it);
        // Edges count as inside.
        if (at.x() >= rect.left() && at.x() <= rect.right() && at.y() >= rect.top() && at.y() <= rect.bottom())
            return it->id;
    }
    return std::nullopt;
}

// ---- Painting ----

void PDFPageLabel::paintEvent(QPaintEvent* event)
{
    // The order of painting is the stacking order: page image, highlights, selection, cross-page
    // preview, find matches, the active match's outline, the OCR badge and last the damage notice.
    QPainter painter(this);
    if (has_rendered_pixmap())
        _paint_page_image(painter, event->rect());
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (!has_rendered_pixmap()) {
        // When several states are set, damaged wins over slow, and slow over missing content. The
        // loading state is what remains when none applies.
        if (_damaged) {
            _paint_unshown_state(painter, I18n::instance().t(QStringLiteral("viewer_page_damaged")));
        } else if (_slow) {
            _paint_unshown_state(painter, I18n::instance().t(QStringLiteral("viewer_page_slow")));
        } else if (_content_missing) {
            // There is no image below the notice in this branch, so the canvas needs its own white
            // ground.
            painter.fillRect(rect(), QColor(QStringLiteral("#FFFFFF")));
            _paint_damaged_notice(painter);
        } else {
            _paint_loading_state(painter);
        }
        // Without an image no overlay is drawn, not even the OCR badge.
        return;
    }
    painter.setPen(Qt::NoPen);
    for (const HighlightRecord& highlight : std::as_const(_highlights))
        painter.fillRect(_highlight_rect(highlight), highlight_fill(highlight));
    // Selected units are kept in the page's reading frame.
    for (const TextUnit& unit : std::as_const(selected_words))
        painter.fillRect(_to_display(unit.rect), SELECTION_COLOR);
    for (const TextUnit& unit : std::as_const(_cross_page_preview_words))
        painter.fillRect(_to_display(unit.rect), SELECTION_COLOR);
    for (const text_selection::PageFractionRect& match : std::as_const(_search_match_ratios))
        painter.fillRect(_ratio_rect_to_widget(match), SEARCH_MATCH_COLOR);
    // The active match gets an outline of its own, drawn after all the fills so that none of them
    // covers it.
    if (_active_search_match_ratio) {
        painter.setPen(QPen(ACTIVE_SEARCH_MATCH_COLOR, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(_ratio_rect_to_widget(*_active_search_match_ratio));
        painter.setPen(Qt::NoPen);
    }
    if (_ocr_processing)
        _paint_ocr_badge(painter);
    if (_content_missing)
        _paint_damaged_notice(painter);
}

void PDFPageLabel::_paint_page_image(QPainter& painter, const QRect& exposed)
{
    // Only the exposed part is drawn, from the matching part of the image: a capped render
    // stretched over a canvas far larger than the screen costs no more than the screen it fills.
    const QRect target = _image_target_rect();
    const QRect visible = target.intersected(contentsRect()).intersected(exposed);
    // Past this check the target has a real width and height, so the divisions below cannot be by
    // zero.
    if (visible.isEmpty())
        return;
    // Image pixels per canvas pixel. An image 1000 wide on a target 2000 wide gives 0.5, so with
    // the target at x = 0 a visible strip from x = 600, 400 wide, is read from image x = 300, 200
    // wide.
    const double scale_x = double(_image.width()) / target.width();
    const double scale_y = double(_image.height()) / target.height();
    const QRectF source((visible.x() - target.x()) * scale_x, (visible.y() - target.y()) * scale_y,
                        visible.width() * scale_x, visible.height() * scale_y);
    painter.drawImage(QRectF(visible), _image, source);
}

void PDFPageLabel::set_content_missing(int damaged_from)
{
    _content_missing = true;
    _damaged_from = damaged_from;
    update();
}

void PDFPageLabel::_paint_damaged_notice(QPainter& painter)
{
    QString notice = I18n::instance().t(QStringLiteral("viewer_page_damaged"));
    if (_damaged_from > 0) {
        const QString pattern = I18n::instance().t(QStringLiteral("pdf_viewer_page_damaged"));
        // If the page number cannot be filled in, the pattern itself is shown rather than nothing.
        notice = text::format_named(pattern, {{QStringLiteral("page"), QString::number(_damaged_from)}}).value_or(pattern);
    }
    const QRect box = rect().adjusted(24, 0, -24, 0);
    painter.save();
    painter.setPen(QColor(QStringLiteral("#B45309")));
    // The text is centred in a band 80 pixels high around the middle: on a canvas 1000 high the
    // centre is y = 499 and the band starts at 459.
    painter.drawText(QRect(box.left(), box.center().y() - 40, box.width(), 80), Qt::AlignCenter | Qt::TextWordWrap,
                     notice);
    painter.restore();
}

void PDFPageLabel::_paint_loading_state(QPainter& painter)
{
    const QRect area = rect().adjusted(0, 0, -1, -1);
    // Opaque painting leaves nothing behind: the last column and row are filled as well, or they
    // would show whatever the backing store held.
    painter.fillRect(rect(), QColor(QStringLiteral("#FFFFFF")));

    const int cx = area.center().x();
    // The arc's centre sits 18 pixels above the middle to make room for the caption, which starts
    // 8 pixels below the arc's box.
    const int cy = area.center().y() - 18;
    QPen arc_pen{QColor(QStringLiteral("#4F4FCC")), 2};
    arc_pen.setCapStyle(Qt::RoundCap);
    painter.setPen(arc_pen);
    painter.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, hence the factor 16; the arc spans 240
    // degrees.
    painter.drawArc(QRect(cx - 16, cy - 16, 32, 32), _spinner_angle * 16, 240 * 16);

    QFont font = painter.font();
    font.setPointSize(13);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#9CA3AF")));
    painter.drawText(QRect(area.left(), cy + 24, area.width(), 24), Qt::AlignHCenter | Qt::AlignTop,
                     I18n::instance().t(QStringLiteral("loading_page")));
}

void PDFPageLabel::set_damaged(bool damaged)
{
    if (_damaged == damaged)
        return;
    _damaged = damaged;
    update();
}

void PDFPageLabel::set_slow(bool slow)
{
    if (_slow == slow)
        return;
    _slow = slow;
    update();
}

void PDFPageLabel::_paint_unshown_state(QPainter& painter, const QString& notice)
{
    painter.fillRect(rect(), QColor(QStringLiteral("#F9FAFB")));
    const QRect area = rect().adjusted(24, 0, -24, 0);
    painter.setPen(QPen(QColor(QStringLiteral("#D1D5DB")), 1, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    // An outline drawn on the full rectangle would put its right and bottom edges just off the
    // canvas, so it is pulled in by one pixel.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    QFont font = painter.font();
    font.setPointSize(13);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#6B7280")));
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, notice);
}

void PDFPageLabel::_paint_ocr_badge(QPainter& painter)
{
    QString text = I18n::instance().t(QStringLiteral("viewer_ocr_image_text_processing"));
    // An empty result or the key itself coming back counts as no translation, and the English text
    // is used.
    if (text.isEmpty() || text == QLatin1String("viewer_ocr_image_text_processing"))
        text = QStringLiteral("Processing text in image blocks...");

    painter.save();
    QFont font = painter.font();
    // Qt reports a point size of -1 for a font sized in pixels; such a font is left alone.
    // Otherwise the size drops by one point but not below 9.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(9.0, font.pointSizeF() - 1.0));
    painter.setFont(font);
    const QFontMetrics metrics(font);

    // On a canvas 600 wide the badge may take 580 pixels and its text 560, so a text 200 wide gets
    // a badge of 220. The badge is never narrower than 120, however small the canvas.
    const int widest_badge = std::max(120, width() - 20);
    const int widest_text = std::max(20, widest_badge - 20);
    const QString elided = metrics.elidedText(text, Qt::ElideRight, widest_text);
    const int badge_width = std::min(widest_badge, std::max(120, metrics.horizontalAdvance(elided) + 20));
    const int badge_height = metrics.height() + 10;
    // The badge sits 10 pixels from the left and bottom edges; on a very low canvas its top stops
    // at 0.
    const QRectF badge(10, std::max(0, height() - 10 - badge_height), badge_width, badge_height);

    painter.setPen(QPen(QColor(30, 41, 59, 220), 1));
    painter.setBrush(QColor(17, 24, 39, 205));
    painter.drawRoundedRect(badge, 8, 8);
    painter.setPen(QColor(QStringLiteral("#F9FAFB")));
    painter.drawText(badge.adjusted(10, 5, -10, -5), Qt::AlignLeft | Qt::AlignVCenter, elided);
    painter.restore();
}

// ---- Context menu ----

void PDFPageLabel::contextMenuEvent(QContextMenuEvent* event)
{
    const std::optional<qint64> highlight_id = _highlight_at(event->pos());
    if (!highlight_id) {
        QLabel::contextMenuEvent(event);
        return;
    }
    // Opening another document replaces the page canvases, also while this menu runs its loop:
    // the menu belongs to the window, and the action reaches this canvas only while it exists.
    QMenu menu(window());
    QAction* remove = menu.addAction(I18n::instance().t(QStringLiteral("remove_highlight")));
    const int page = _page_index;
    const int id = static_cast<int>(*highlight_id);
    // With this canvas as the context object, Qt drops the connection when the canvas is
    // destroyed, so the lambda never runs on a dead one. Page and id are captured by value.
    connect(remove, &QAction::triggered, this, [this, page, id]() { Q_EMIT highlight_remove_requested(page, id); });
    event->accept();
    // The canvas may be gone when exec returns, so no member may be used after this call.
    menu.exec(event->globalPos());
}

// ---- Note markers ----

void PDFPageLabel::_rebuild_note_markers()
{
    // A marker that is already destroyed reads as null through its QPointer and is skipped.
    for (const QPointer<NoteMarker>& marker : std::as_const(_note_markers)) {
        if (marker) {
            marker->hide();
            marker->deleteLater();
        }
    }
    _note_markers.clear();
    for (const NoteRecord& note : std::as_const(_notes)) {
        // The canvas is the parent and so owns the marker, which stays hidden until the layout
        // pass below places and shows it.
        auto* marker = new NoteMarker(note, this);
        connect(marker, &NoteMarker::clicked, this,
                [this](int note_id) { Q_EMIT note_clicked(_page_index, note_id); });
        _note_markers.insert(note.id, marker);
    }
    _layout_note_markers();
}

void PDFPageLabel::_layout_note_markers()
{
    const int w = std::max(1, width());
    const int h = std::max(1, height());
    constexpr int half = NOTE_MARKER_SIZE / 2;
    for (const NoteRecord& note : std::as_const(_notes)) {
        NoteMarker* marker = _note_markers.value(note.id);
        if (!marker)
            continue;
        // Positions are page fractions marking the marker's centre, and a missing one counts as 0.
        // On a canvas 800 wide, 0.5 gives 400 - 13 = 387, while 1.0 gives 787, which the clamp
        // below brings back to 774.
        const int x = static_cast<int>(std::trunc(note.pos_x.value_or(0.0) * w)) - half;
        const int y = static_cast<int>(std::trunc(note.pos_y.value_or(0.0) * h)) - half;
        // The inner max keeps the upper bound from falling below 0 on a canvas smaller than a
        // marker, since std::clamp requires ordered bounds.
        marker->move(std::clamp(x, 0, std::max(0, w - NOTE_MARKER_SIZE)),
                     std::clamp(y, 0, std::max(0, h - NOTE_MARKER_SIZE)));
        // Raising in list order puts later notes on top where markers overlap.
        marker->raise();
        marker->show();
    }
}

void PDFPageLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Painted overlays are scaled anew at each paint, but markers are widgets at fixed pixel
    // positions and have to be moved whenever the size changes.
    _layout_note_markers();
}

} // namespace velmoran
