#pragma once

#include "core/semantic_open_target.h"
#include "core/text_selection.h"
#include "ui/components/pdf_viewer_types.h"

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QMetaType>
#include <QMap>
#include <QPoint>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TestPdfSelection;
class TestPdfViewer;
class TestPdfAnnotations;
class TestPdfFind;
class TestPdfOcr;
class TestPdfPassageFocus;
class TestSplitPdfViewer;
class QPainter;

namespace velmoran {

class PDFViewer;
class NoteMarker;

// Side of a note marker in pixels.
inline constexpr int NOTE_MARKER_SIZE = 26;
// Fills of the overlays a canvas paints over its page.
inline const QColor HIGHLIGHT_COLOR{255, 215, 0, 128};
inline const QColor SELECTION_COLOR{124, 111, 219, 90};
inline const QColor SEARCH_MATCH_COLOR{99, 102, 241, 70};
inline const QColor ACTIVE_SEARCH_MATCH_COLOR{79, 70, 229, 150};

// A page's selection kept by the viewer across a change of page size, which throws the page's
// units away: the text, and the reading-order indices that select the same characters once the
// page has its units again.
struct SelectionSnapshot {
    QString text;
    std::optional<int> anchor_index;
    std::optional<int> current_index;
};

// A page's text as its canvas reads it, for a canvas of `size`: the way its lines run, its units
// in reading order, its furniture and its printed lines. Worked out where the page's words are
// read, inside the page's time budget, and handed to the canvas with them, so that the window's
// thread does not go over a crowded page the first time a drag or a copy reaches it.
struct PageReading {
    QSize size;
    int turn = 0;
    TextUnits ordered;
    std::shared_ptr<const text_selection::PageFurniture> furniture;
    std::shared_ptr<const text_selection::PageLines> lines;
};
using PageReadingPointer = std::shared_ptr<const PageReading>;

// The canvas of one page in the viewer's column. The viewer gives it a fixed size equal to the
// page's pixel size at the current zoom and hands it the rendered image and the page's text
// units; until an image arrives it shows the blank page. The canvas owns the page's text units and
// the user's selection on it, and turns pointer and key input into a selection and signals.
class PDFPageLabel : public QLabel {
    Q_OBJECT
public:
    explicit PDFPageLabel(int page_index, QWidget* parent = nullptr);

    int page_index() const { return _page_index; }

    // Shows the image and takes the units; the page's selection is cleared without a signal.
    // `reading`, of these very units, is kept when it was worked out for the canvas's size.
    void set_rendered_content(const QImage& image, const TextUnits& units,
                              std::shared_ptr<const PageReading> reading = nullptr);
    // The reading of `units` on a canvas of `size`, as the canvas itself would work it out; none
    // once `past_budget` says so.
    static std::shared_ptr<const PageReading> read_page(const TextUnits& units, QSize size,
                                                        const std::function<bool()>& past_budget);
    // Replaces the units only; the image and the selection stay.
    void update_words_only(const TextUnits& units);
    // Empties the units and the selection; the image stays until the page is served again.
    void invalidate_text_units();
    bool has_rendered_pixmap() const { return !_image.isNull(); }
    // Gives the image and the units up and shows the blank page again, until served anew.
    void release_rendered_content();
    // The shown image, shared with whoever else holds it (the render cache); null when none.
    QImage rendered_image() const;
    // A page the document cannot give: drawn as damaged instead of loading, and never rendered.
    void set_damaged(bool damaged);
    bool is_damaged() const { return _damaged; }
    // A page whose drawing ran out of its time: drawn as slow instead of loading until it draws.
    void set_slow(bool slow);
    bool is_slow() const { return _slow; }
    // A page whose content the file lost: it draws blank, and the canvas says why over it.
    // `damaged_from` (from 1) names the first such page when no later page draws; 0 otherwise.
    void set_content_missing(int damaged_from);
    bool is_content_missing() const { return _content_missing; }
    int damaged_from() const { return _damaged_from; }

    // Overlays (pdf_page_overlays.cpp).
    void set_highlights(const HighlightRecords& highlights);
    void add_highlight(const HighlightRecord& highlight);
    void remove_highlight(qint64 highlight_id);
    void set_notes(const NoteRecords& notes);
    void add_note(const NoteRecord& note);
    void update_note(const NoteRecord& note);
    void remove_note(qint64 note_id);
    void set_search_matches(const QList<text_selection::PageFractionRect>& matches,
                            const std::optional<text_selection::PageFractionRect>& active = std::nullopt);
    void set_ocr_processing_indicator(bool active);
    // Canvas pixels of a find rectangle (clamped to the page) and of a stored highlight (as is).
    QRectF _ratio_rect_to_widget(const text_selection::PageFractionRect& ratios) const;
    QRectF _highlight_rect(const HighlightRecord& highlight) const;
    // Where the page image is drawn on the canvas; empty without an image.
    QRect _image_target_rect() const;
    // The highlight a right click at `point` would offer to remove: the last one listed there.
    std::optional<qint64> _highlight_at(QPoint point) const;
    void _rebuild_note_markers();
    void _layout_note_markers();
    const QMap<qint64, QPointer<NoteMarker>>& note_markers() const { return _note_markers; }

    const HighlightRecords& highlights() const { return _highlights; }
    const NoteRecords& notes() const { return _notes; }
    bool ocr_processing() const { return _ocr_processing; }

    // Selection.
    void set_note_mode(bool enabled);
    // Empties the selection without a signal.
    void clear_selection();
    bool has_selection() const { return !selected_words.isEmpty(); }
    void set_cross_page_preview_words(const TextUnits& units);
    void clear_cross_page_preview();
    const TextUnits& cross_page_preview_words() const { return _cross_page_preview_words; }
    // The selection's text, one printed line per text line.
    QString selected_text() const;
    // The selection's text as a copy takes it: without the line numbers printed in the page's
    // margins.
    QString _copied_text() const;
    // The same without the page's furniture: its running head and foot wherever selected, and
    // margin lines and page numbers at the selection's two edges.
    QString _selected_text_without_furniture() const;
    // The units but those of the line numbers in the page's margins.
    TextUnits _without_line_numbers(const TextUnits& units) const;
    // The units of the line numbers in the page's margins.
    TextUnits _line_number_units() const;
    // Selects the run of units that the passage matcher places the passage on, as if the user had
    // selected it; false, and nothing changed, when it cannot be placed.
    bool select_passage(const QString& passage, const std::optional<PassageAnchor>& anchor = std::nullopt);
    // The union of every placeable passage, each passage paired with the anchor at its position
    // (the anchor's own text stands in for a missing or empty passage).
    bool select_passages(const QStringList& passages, const QList<PassageAnchor>& anchors);
    // One entry per selected printed line: its box as page fractions and its text.
    std::vector<std::pair<text_selection::PageFractionRect, QString>> selected_segments_ratios() const;

    // The page's units in reading order (cached until the units change). On a page whose lines
    // run down or up the screen (a page turned by its /Rotate, or text set sideways) they are
    // given in the page's reading frame: turned so that its lines run left to right, as are the
    // selected units, points asked about and `_reading_height`.
    const TextUnits& _ordered_units() const;
    // The quarter turns (0, 90, 180, 270 degrees clockwise) by which the page's lines run on the
    // screen, read from its units.
    int _reading_turn() const;
    int _reading_height() const;
    QRect _to_reading(const QRect& display) const;
    QRect _to_display(const QRect& reading) const;
    QPoint _point_to_reading(QPoint display) const;
    std::vector<text_selection::VisualLine> _selected_visual_lines(const TextUnits& units) const;
    QString _units_to_text(const TextUnits& units) const;
    std::optional<int> _first_selectable_unit_index() const;
    std::optional<int> _last_selectable_unit_index() const;
    // Reading-order positions (ascending) of the page's running head and foot: edge rows set like
    // one that the page's printed number or the pages around it confirm (through the viewer).
    std::vector<int> _running_head_positions() const;
    // The page's furniture as its own text tells it (text_selection::page_furniture), worked out
    // once per page's text and reading height.
    const text_selection::PageFurniture& _page_furniture() const;
    // The page's printed lines as the pointer's and the selection's geometry read them
    // (text_selection::page_lines), kept with the reading order.
    const text_selection::PageLines& _page_lines() const;
    std::optional<int> _nearest_unit_index(QPoint point, std::optional<text_selection::LineKey> preferred = std::nullopt,
                                           bool strict = false) const;
    // Rebuilds the selection between the anchor and current indices; the signal carries the text
    // only when `emit_text` (the text needs the line grouping, so a running drag goes without).
    void _update_selection_from_indices(bool emit_text = true);

    // The page's text units, in the order the page lists them.
    TextUnits words;
    // The selected units; empty when nothing is selected.
    TextUnits selected_words;
    // The press that started the running drag.
    std::optional<QPoint> drag_origin;
    bool note_mode = false;

Q_SIGNALS:
    // The text is empty while a drag is still running.
    void selection_changed(int page_index, const QString& text, bool has_selection);
    void copy_requested(const QString& text, int page_index, bool paraphrase);
    void note_requested(int page_index, double x_fraction, double y_fraction);
    void note_clicked(int page_index, int note_id);
    void highlight_remove_requested(int page_index, int highlight_id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend class PDFViewer;
    friend class ::TestPdfSelection;
    friend class ::TestPdfViewer;
    friend class ::TestPdfAnnotations;
    friend class ::TestPdfFind;
    friend class ::TestPdfOcr;
    friend class ::TestPdfPassageFocus;
    friend class ::TestSplitPdfViewer;

    PDFViewer* _viewer() const;
    void _drop_reading_order();
    // The quarter turn by which lines of `units` run, and a display rectangle of a canvas of
    // `size` in the reading frame of that turn.
    static int _reading_turn_of(const TextUnits& units);
    static QRect _to_reading(const QRect& display, int turn, QSize size);
    void _paint_damaged_notice(QPainter& painter);
    // The end of a selection at `point`: the character under it (standing for its whole line when
    // it is a margin line number), or the caret where the point falls in reading order; none
    // without units. `line_unit` names a unit of the printed line the point lies on or beside.
    std::optional<text_selection::SelectionEnd> _selection_end_at(QPoint point, std::optional<int>* line_unit = nullptr,
                                                                  bool* beside = nullptr) const;
    // The end, standing for the printed line it numbers when it is on a margin line number.
    text_selection::SelectionEnd _with_numbered_line(text_selection::SelectionEnd end) const;
    // Line lock and lookup of a running drag's end at `point`.
    void _follow_pointer(QPoint point);
    // Rebuilds the selection between the drag's two ends.
    void _update_selection_from_ends(bool emit_text);
    // The pointer has gone far enough from the press for a drag: a press and release closer than
    // this is a click, which selects nothing.
    static constexpr int CLICK_SLOP_PX = 2;

    int _page_index;
    QImage _image;
    HighlightRecords _highlights;
    NoteRecords _notes;
    bool _ocr_processing = false;
    bool _damaged = false;
    bool _slow = false;
    // The page's content is lost (a file cut short): it would otherwise stay blank without a word.
    bool _content_missing = false;
    // The first damaged page (from 1) when every page from it on is lost; 0 otherwise.
    int _damaged_from = 0;
    QMap<qint64, QPointer<NoteMarker>> _note_markers;
    QList<text_selection::PageFractionRect> _search_match_ratios;
    std::optional<text_selection::PageFractionRect> _active_search_match_ratio;
    // The loading arc stands still: hundreds of unrendered canvases must not each run a timer.
    int _spinner_angle = 0;

    void _paint_page_image(QPainter& painter, const QRect& exposed);
    void _paint_loading_state(QPainter& painter);
    void _paint_unshown_state(QPainter& painter, const QString& notice);
    void _paint_ocr_badge(QPainter& painter);

    mutable std::optional<TextUnits> _reading_order;
    mutable std::optional<int> _turn;
    // The page's furniture as its text tells it, kept with the reading order (for the reading
    // height it was worked out at), and the first and last selectable units for the running heads
    // they were last found with: a drag's moves then cost only the move.
    struct SelectableEnds {
        std::vector<int> heads;
        std::optional<int> first;
        std::optional<int> last;
    };
    mutable std::shared_ptr<const text_selection::PageFurniture> _furniture;
    mutable std::shared_ptr<const text_selection::PageLines> _lines;
    mutable std::optional<SelectableEnds> _selectable_ends;
    const SelectableEnds& _selectable_ends_for_heads() const;
    std::optional<int> _selection_anchor_index;
    std::optional<int> _selection_current_index;
    std::optional<QPoint> _selection_anchor_point;
    std::optional<QPoint> _selection_current_point;
    bool _selection_drag_active = false;
    // The two ends of a selection made with the pointer, and whether the drag has left the press.
    std::optional<text_selection::SelectionEnd> _anchor_end;
    std::optional<text_selection::SelectionEnd> _current_end;
    // The unit whose printed line a drag keeps to within the line lock; none when the press lay
    // between lines.
    std::optional<int> _lock_unit;
    bool _drag_moved = false;
    TextUnits _cross_page_preview_words;
};

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::PageReadingPointer)
