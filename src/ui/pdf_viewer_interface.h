#pragma once

#include "core/semantic_open_target.h"
#include "pdf/pdf_document.h"

#include <QString>
#include <QWidget>

namespace velmoran {

// What the clipboard assistant (and the main window) use of one pane of the PDF viewer. The
// viewer's pane widget derives from this class.
class PdfViewerPaneInterface : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // Scrolls to the target's page and selects its passage there. False, and nothing done, when
    // the target names another source or project, a page outside the document, or a passage
    // shorter than 4 characters; true when the passage was selected at once (otherwise the pane
    // keeps trying for a while and emits passage_focus_failed when it gives up).
    virtual bool focus_passage(const SemanticOpenTarget& target) = 0;
    // Scrolls the 0-based page into view and makes it the current page; a page outside the
    // document is ignored.
    virtual void scroll_to_page(int page_index) = 0;
    // The pane's own open document, lent on the GUI thread (the caller neither keeps nor closes
    // it); none without a loaded PDF. The viewer answers with its get_fitz_doc().
    virtual const pdf::PdfDocument* get_pdf_document() const = 0;

Q_SIGNALS:
    void passage_focus_failed(int page_index);
};

// What the clipboard assistant uses of the split viewer that hosts the panes. The viewer never
// writes the clipboard: it announces each copy, and the assistant does the rest.
class SplitPdfViewerInterface : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // The primary pane when it shows this source, else the secondary pane when it is visible and
    // shows it; none otherwise.
    virtual PdfViewerPaneInterface* get_viewer_for_source(qint64 source_id) const = 0;

Q_SIGNALS:
    // A quotation copy (Ctrl+C) of either pane: the normalised passage (page furniture dropped,
    // lines joined, a sentence cut at the page end continued), the 0-based PDF page where the
    // selection starts, the source and the project, and the 0-based page where a selection over
    // several pages ends (the start page otherwise). Emitted only with a source and a project
    // loaded and a non-empty passage.
    void copy_event(const QString& copied_text, int page_index, qint64 source_id, qint64 project_id,
                    int last_page_index);
    // The same for a paraphrase copy (Ctrl+Shift+C).
    void copy_event_paraphrase(const QString& copied_text, int page_index, qint64 source_id, qint64 project_id,
                               int last_page_index);
};

} // namespace velmoran
