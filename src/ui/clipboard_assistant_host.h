#pragma once

#include "core/semantic_open_target.h"

namespace velmoran {

class SplitPdfViewerInterface;

// What the clipboard assistant uses of its host window (the main window implements it beside
// QMainWindow). A host widget that does not implement it still gets its toasts and dialogs, but
// no copies, since the assistant cannot reach a viewer.
class ClipboardAssistantHost {
public:
    virtual ~ClipboardAssistantHost() = default;

    // The split viewer; none until the window first needs it. The window creates the assistant
    // right after the viewer.
    virtual SplitPdfViewerInterface* pdf_viewer() const = 0;

    // Activates the target's project when needed, opens its source without restoring the last
    // reading position, raises the window and focuses the passage.
    virtual void _open_semantic_result(const SemanticOpenTarget& target) = 0;
    // Opens a source of the active project in the viewer's primary pane.
    virtual void _open_pdf_source(qint64 source_id, bool restore_last_page = true) = 0;

    // Whether the two openers above do anything; the assistant falls back to the viewer's panes
    // for a host that answers false.
    virtual bool offers_open_semantic_result() const { return true; }
    virtual bool offers_open_pdf_source() const { return true; }
};

} // namespace velmoran
