#include "ui/components/pdf_page_label.h"

#include <QPixmap>

namespace velmoran {

PDFPageLabel::PDFPageLabel(int page_index, QWidget* parent) : QLabel(parent), _page_index(page_index)
{
    setObjectName(QStringLiteral("pdfPage"));
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

void PDFPageLabel::set_rendered_content(const QImage& image, const TextUnits& units)
{
    _image = image;
    setPixmap(QPixmap::fromImage(image));
    words = units;
    selected_words.clear();
}

void PDFPageLabel::update_words_only(const TextUnits& units)
{
    words = units;
}

void PDFPageLabel::invalidate_text_units()
{
    words.clear();
    selected_words.clear();
}

std::optional<QImage> PDFPageLabel::rendered_image_copy() const
{
    if (_image.isNull())
        return std::nullopt;
    return _image.copy();
}

void PDFPageLabel::set_highlights(const HighlightRecords& highlights)
{
    _highlights = highlights;
    update();
}

void PDFPageLabel::set_notes(const NoteRecords& notes)
{
    _notes = notes;
    update();
}

void PDFPageLabel::set_ocr_processing_indicator(bool active)
{
    if (_ocr_processing == active)
        return;
    _ocr_processing = active;
    update();
}

} // namespace velmoran
