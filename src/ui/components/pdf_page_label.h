#pragma once

#include "core/text_selection.h"
#include "ui/components/pdf_viewer_types.h"

#include <QImage>
#include <QLabel>
#include <QPoint>

#include <optional>
#include <utility>
#include <vector>

class TestPdfSelection;

namespace velmoran {

class PDFViewer;

// A page's selection kept by the viewer across a change of page size, which throws the page's
// units away: the text, and the reading-order indices that select the same characters once the
// page has its units again.
struct SelectionSnapshot {
    QString text;
    std::optional<int> anchor_index;
    std::optional<int> current_index;
};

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
    void set_rendered_content(const QImage& image, const TextUnits& units);
    // Replaces the units only; the image and the selection stay.
    void update_words_only(const TextUnits& units);
    // Empties the units and the selection; the image stays until the page is served again.
    void invalidate_text_units();
    bool has_rendered_pixmap() const { return !_image.isNull(); }
    // Gives the image and the units up and shows the blank page again, until served anew.
    void release_rendered_content();
    std::optional<QImage> rendered_image_copy() const;

    void set_highlights(const HighlightRecords& highlights);
    void set_notes(const NoteRecords& notes);
    void set_ocr_processing_indicator(bool active);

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
    // One entry per selected printed line: its box as page fractions and its text.
    std::vector<std::pair<text_selection::PageFractionRect, QString>> selected_segments_ratios() const;

    // The page's units in reading order (cached until the units change).
    const TextUnits& _ordered_units() const;
    std::vector<text_selection::VisualLine> _selected_visual_lines(const TextUnits& units) const;
    QString _units_to_text(const TextUnits& units) const;
    std::optional<int> _first_selectable_unit_index() const;
    std::optional<int> _last_selectable_unit_index() const;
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

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class PDFViewer;
    friend class ::TestPdfSelection;

    PDFViewer* _viewer() const;
    void _drop_reading_order();
    // Line lock and nearest-unit lookup of a running drag at `point`.
    void _follow_pointer(QPoint point);

    int _page_index;
    QImage _image;
    HighlightRecords _highlights;
    NoteRecords _notes;
    bool _ocr_processing = false;

    mutable std::optional<TextUnits> _reading_order;
    std::optional<int> _selection_anchor_index;
    std::optional<int> _selection_current_index;
    std::optional<QPoint> _selection_anchor_point;
    std::optional<QPoint> _selection_current_point;
    bool _selection_drag_active = false;
    TextUnits _cross_page_preview_words;
};

} // namespace velmoran
