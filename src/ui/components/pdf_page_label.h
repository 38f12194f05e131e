#pragma once

#include "ui/components/pdf_viewer_types.h"

#include <QImage>
#include <QLabel>

#include <optional>

namespace velmoran {

// The canvas of one page in the viewer's column. The viewer gives it a fixed size equal to the
// page's pixel size at the current zoom and hands it the rendered image and the page's text
// units; until an image arrives it shows the blank page.
class PDFPageLabel : public QLabel {
    Q_OBJECT
public:
    explicit PDFPageLabel(int page_index, QWidget* parent = nullptr);

    int page_index() const { return _page_index; }

    // Shows the image and takes the units; the page's selection is cleared.
    void set_rendered_content(const QImage& image, const TextUnits& units);
    // Replaces the units only (the image stays).
    void update_words_only(const TextUnits& units);
    // Empties the units and the selection; the image stays until the page is served again.
    void invalidate_text_units();
    bool has_rendered_pixmap() const { return !_image.isNull(); }
    std::optional<QImage> rendered_image_copy() const;

    void set_highlights(const HighlightRecords& highlights);
    void set_notes(const NoteRecords& notes);
    void set_ocr_processing_indicator(bool active);
    // Arms or disarms note placement on this page.
    void set_note_mode(bool enabled) { note_mode = enabled; }
    bool has_selection() const { return !selected_words.isEmpty(); }
    void clear_selection() { selected_words.clear(); }

    const HighlightRecords& highlights() const { return _highlights; }
    const NoteRecords& notes() const { return _notes; }
    bool ocr_processing() const { return _ocr_processing; }

    // The page's text units, in the order the page lists them.
    TextUnits words;
    // The selected units; empty when nothing is selected.
    TextUnits selected_words;
    bool note_mode = false;

private:
    int _page_index;
    QImage _image;
    HighlightRecords _highlights;
    NoteRecords _notes;
    bool _ocr_processing = false;
};

} // namespace velmoran
