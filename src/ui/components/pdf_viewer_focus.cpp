// Passage focus: scrolling to a known passage, waiting for its page's text units and selecting
// the passage there as an ordinary selection. The placing itself is the passage matcher's.
#include "ui/components/pdf_viewer.h"

#include "ui/components/pdf_viewer_passage_focus.h"

#include <QDeadlineTimer>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace velmoran {

namespace {

// Moves the view to a stored target and keeps trying to select its passage until that works or the
// time window closes. focus_passage checks the target, stores it with a deadline and makes the
// first attempt at once. Each later attempt goes through _try_pending_passage_focus, which reads
// the same pending target and deadline. Success, expiry or a change of source or project ends the
// wait through _drop_pending_passage_focus, and only expiry emits passage_focus_failed.
constexpr qint64 FOCUS_WINDOW_MS = 6000;
constexpr int FOCUS_MARGIN_X = 64;
constexpr int FOCUS_MARGIN_Y = 96;

qint64 monotonic_now_ms()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

bool PDFViewer::focus_passage(const SemanticOpenTarget& target)
{
    if (!_source_id || !_project_id || *_source_id != target.source_id || *_project_id != target.project_id)
        return false;
    if (_opening) {
        // Its own deadline starts once the pages are there.
        when_opened([this, target] { focus_passage(target); });
        return true;
    }
    if (target.page_number < 0 || target.page_number >= page_count)
        return false;
    // Length is measured after normalizing, so a passage with fewer than 4 characters left is
    // refused before any scrolling.
    if (_normalize_focus_text(target.passage).size() < 4)
        return false;
    _pending_passage_focus = target;
    _passage_focus_deadline_ms = monotonic_now_ms() + FOCUS_WINDOW_MS;
    scroll_to_page(target.page_number);
    _request_page_render(target.page_number);
    // False here can also mean still waiting: the target stays pending and the timer is running.
    return _try_pending_passage_focus();
}

void PDFViewer::_drop_pending_passage_focus()
{
    _pending_passage_focus.reset();
    _passage_focus_deadline_ms = 0;
    _passage_focus_timer->stop();
}

bool PDFViewer::_try_pending_passage_focus(std::optional<int> page_index)
{
    if (!_pending_passage_focus)
        return false;
    // A copy, because dropping the pending focus resets the optional while the target is still in
    // use.
    const SemanticOpenTarget target = *_pending_passage_focus;
    const int page = target.page_number;
    if (page_index && *page_index != page)
        return false;
    if (!_source_id || !_project_id || *_source_id != target.source_id || *_project_id != target.project_id
        || page < 0 || page >= page_widgets.size()) {
        _drop_pending_passage_focus();
        return false;
    }
    PDFPageLabel* canvas = page_widgets[page];
    if (!canvas) {
        // The view left the page meanwhile: it comes back, with a canvas to select in.
        scroll_to_page(page);
        // The scroll can end the pending focus itself, and then there is nothing left to select.
        if (!_pending_passage_focus)
            return true;
        canvas = page_widgets[page];
        if (!canvas)
            return false;
    }
    bool selected = false;
    if (!canvas->words.isEmpty()) {
        if (target.highlight_anchors.size() > 1)
            selected = canvas->select_passages(target.highlight_passages, target.highlight_anchors);
        else
            selected = canvas->select_passage(target.passage, target.anchor);
    }
    if (selected) {
        for (PDFPageLabel* other : _canvases())
            if (other != canvas && other->has_selection())
                other->clear_selection();
        _drop_pending_passage_focus();
        // Inverted start values mean an empty selection fails the check below and causes no
        // scroll. Words spanning x 100 to 180 and 220 to 300 give a centre of 200.
        int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
        for (const TextUnit& unit : std::as_const(canvas->selected_words)) {
            const QRect shown = canvas->_to_display(unit.rect);
            left = std::min(left, shown.left());
            top = std::min(top, shown.top());
            right = std::max(right, shown.right());
            bottom = std::max(bottom, shown.bottom());
        }
        if (left <= right && top <= bottom) {
            const QPoint centre = canvas->mapTo(_pages_container, QPoint((left + right) / 2, (top + bottom) / 2));
            _scroll_area->ensureVisible(centre.x(), centre.y(), FOCUS_MARGIN_X, FOCUS_MARGIN_Y);
        }
        return true;
    }
    // Tested after the attempt, so a try that comes late can still succeed. A focus begun at 1000
    // ms gives up on the first failed try at or after 7000.
    if (monotonic_now_ms() >= _passage_focus_deadline_ms) {
        _drop_pending_passage_focus();
        scroll_to_page(page);
        Q_EMIT passage_focus_failed(page);
        return false;
    }
    if (!canvas->has_rendered_pixmap())
        _request_page_render(page);
    _passage_focus_timer->start();
    return false;
}

} // namespace velmoran
