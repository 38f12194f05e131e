// Find in document: a worker scans its own handle of the document page by page (native text
// search) and hands each page's hits to the GUI thread, which adds the recognised words of image
// pages already in memory; the hits are painted on the pages and stepped through with wrap-around.
#include "ui/components/pdf_viewer.h"

#include "core/i18n.h"
#include "ui/background_job.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/search_field.h"
#include "ui/components/text_fit.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <set>
#include <utility>

namespace velmoran {

using text_selection::PageFractionRect;

namespace {

// The scan's progress (tooltip and the updated signal) is told at most this often.
constexpr qint64 FIND_PROGRESS_INTERVAL_MS = 60;
// A match is shown below this many of its own heights of the text before it (a few lines).
constexpr int FIND_CONTEXT_LINES = 5;
const QString NAV_ENABLED_COLOR = QStringLiteral("#4F46E5");
const QString NAV_DISABLED_COLOR = QStringLiteral("#9CA3AF");

// Folds case and drops whitespace, so "Foo Bar" becomes "foobar". Query parts and recognised words
// both pass through it and can then be compared directly. Working by code points keeps characters
// outside the basic plane whole.
QString compact(const QString& s)
{
    QString out;
    for (const char32_t c : text::to_code_points(text::casefold(s)))
        if (!text::is_space(c))
            out += text::from_code_points(std::u32string_view(&c, 1));
    return out;
}

// Both ends are inclusive and must be valid indexes with first <= last; passing the same index
// twice gives the box of that one word.
PageFractionRect union_of(const FindWords& words, qsizetype first, qsizetype last)
{
    PageFractionRect box{words[first].x0, words[first].y0, words[first].x1, words[first].y1};
    for (qsizetype i = first + 1; i <= last; ++i) {
        box.x0 = std::min(box.x0, words[i].x0);
        box.y0 = std::min(box.y0, words[i].y0);
        box.x1 = std::max(box.x1, words[i].x1);
        box.y1 = std::max(box.y1, words[i].y1);
    }
    return box;
}

// The native hits of one page of `document`, as page fractions, each box once, in the order the
// page gives them; `has_images` tells whether recognised words may add more. A page that cannot be
// read has none.
QList<PageFractionRect> native_page_hits(const pdf::PdfDocument& document, int page_index, const QString& query,
                                         bool& has_images)
{
    QList<PageFractionRect> hits;
    has_images = false;
    try {
        const pdf::PdfPage page = document.page(page_index);
        const QRectF bounds = page.rect();
        const double width = bounds.width();
        const double height = bounds.height();
        // A page without area has no fractions to express, and leaving here also avoids the
        // divisions by zero below.
        if (width <= 0 || height <= 0)
            return hits;
        std::set<std::array<qint64, 4>> keys;
        for (const pdf::SearchHit& hit : page.search(query))
            for (const pdf::Quad& quad : hit.quads) {
                const QRectF box = quad.bounds();
                // Page coordinates become fractions of the page size, so the marks do not depend
                // on the zoom: on a page 612 wide, a left edge at 153 becomes 0.25.
                const PageFractionRect rect = viewer_find::normalized_rect(
                    box.left() / width, box.top() / height, box.right() / width, box.bottom() / height);
                if (keys.insert(viewer_find::rect_key(rect)).second)
                    hits.append(rect);
            }
        // A separate try block, so that a failure to list the images costs just the image flag and
        // keeps the hits already found.
        try {
            has_images = !page.images().empty();
        } catch (const std::exception&) {
            has_images = false;
        }
    } catch (const std::exception&) {
        // A page that cannot be read is skipped; the scan goes on.
        hits.clear();
        has_images = false;
    }
    return hits;
}

} // namespace

namespace viewer_find {

// Covers kana and the main blocks of Han ideographs. Hangul and the ideographs beyond the basic
// plane are not included, so they do not switch on the joining of words in ocr_word_hits.
bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
        || (c >= 0xF900 && c <= 0xFAFF);
}

// Clamps first and orders the corners afterwards, so the result lies within the page and has x0 <=
// x1 and y0 <= y1. An x range given as 1.2 to 0.3 comes out as 0.3 to 1.0.
PageFractionRect normalized_rect(double x0, double y0, double x1, double y1)
{
    x0 = std::clamp(x0, 0.0, 1.0);
    x1 = std::clamp(x1, 0.0, 1.0);
    y0 = std::clamp(y0, 0.0, 1.0);
    y1 = std::clamp(y1, 0.0, 1.0);
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

std::array<qint64, 4> rect_key(const PageFractionRect& rect)
{
    // Rounds to ten-thousandths of the page, so that tiny differences do not make two boxes out of
    // one: 0.12341 and 0.12344 both give 1234.
    const auto key = [](double value) { return qint64(text::round_half_even(value * 10000.0)); };
    return {key(rect.x0), key(rect.y0), key(rect.x1), key(rect.y1)};
}

// Finds the query among recognised words. One token is looked for inside single words first and,
// for CJK text, then across neighbouring words; several tokens must match consecutive words in
// order. A hit is the box around the words involved, not around the matched characters.
QList<PageFractionRect> ocr_word_hits(const FindWords& words, const QString& query)
{
    QList<PageFractionRect> hits;
    if (words.isEmpty())
        return hits;
    QStringList tokens;
    for (const QString& part : text::split_whitespace(query)) {
        const QString token = compact(part);
        if (!token.isEmpty())
            tokens << token;
    }
    // A query of whitespace alone leaves no tokens and so finds nothing.
    if (tokens.isEmpty())
        return hits;
    QStringList texts;
    texts.reserve(words.size());
    for (const FindWord& word : words)
        texts << compact(word.text);
    const qsizetype count = words.size();

    if (tokens.size() == 1) {
        const QString& token = tokens.front();
        // A substring is enough: the token "note" hits the word "notebook", and the whole word is
        // marked.
        for (qsizetype i = 0; i < count; ++i)
            if (texts[i].contains(token))
                hits << union_of(words, i, i);
        // Words are joined only when no single word held the token, so the looser search below
        // cannot add to direct hits.
        if (!hits.isEmpty())
            return hits;
        const std::u32string points = text::to_code_points(token);
        // One CJK character is enough to go on. Such text is written without spaces, so a phrase
        // may be spread over several recognised words; for other scripts joining neighbours would
        // invent matches across word gaps.
        if (std::none_of(points.begin(), points.end(), is_cjk))
            return hits;
        const qsizetype length = qsizetype(points.size());
        // Both limits keep the joining local. A token of 3 characters may span max(2, 7) = 7 words
        // and max(6, 9) = 9 joined characters; with 8 characters it is 12 words and 16 characters.
        const qsizetype span_limit = std::max<qsizetype>(2, length + 4);
        const qsizetype length_limit = std::max<qsizetype>(2 * length, length + 6);
        for (qsizetype start = 0; start < count; ++start) {
            QString joined;
            for (qsizetype j = start; j < count && j - start < span_limit; ++j) {
                // Words that are empty after compacting add nothing to the text, yet they still
                // count towards the span limit.
                if (texts[j].isEmpty())
                    continue;
                joined += texts[j];
                if (joined.contains(token)) {
                    // The shortest run from this start that holds the token is taken, so one start
                    // gives at most one hit.
                    hits << union_of(words, start, j);
                    break;
                }
                // Tested after the search for the token, so the word that crosses the limit is
                // still looked at before this start is given up.
                if (text::length(joined) > length_limit)
                    break;
            }
        }
        return hits;
    }

    const qsizetype needed = tokens.size();
    // Slides a window of as many words as there are tokens: with 4 words and 2 tokens it starts at
    // 0, 1 and 2. With fewer words than tokens the loop does not run.
    for (qsizetype start = 0; start + needed <= count; ++start) {
        bool all = true;
        for (qsizetype k = 0; k < needed && all; ++k)
            all = texts[start + k].contains(tokens[k]);
        if (all)
            hits << union_of(words, start, start + needed - 1);
    }
    return hits;
}

} // namespace viewer_find

// Wires the find controls. Return and the next button share one slot, while the search itself
// starts from _find_timer.
void PDFViewer::_build_find()
{
    connect(search_input, &QLineEdit::returnPressed, this, &PDFViewer::_jump_to_next_pdf_match);
    connect(search_next_button, &QPushButton::clicked, this, &PDFViewer::_jump_to_next_pdf_match);
    connect(search_prev_button, &QPushButton::clicked, this, &PDFViewer::_jump_to_prev_pdf_match);
    connect(search_toggle_button, &QPushButton::clicked, this, &PDFViewer::_toggle_compact_search);
    connect(_find_timer, &QTimer::timeout, this, &PDFViewer::_run_pdf_search);
    auto* find_shortcut = new QShortcut(QKeySequence::Find, this);
    find_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find_shortcut, &QShortcut::activated, this, &PDFViewer::_focus_pdf_search);
    _refresh_pdf_search_nav_icons();
}

// Forgets the whole find, including the recognised words and the restored query, which a new
// search in the same document keeps. The scan is stopped before its results are cleared, so that
// late pages cannot fill the lists again.
void PDFViewer::_reset_find_state()
{
    _find_timer->stop();
    _restored_find_query.clear();
    _stop_pdf_search_scan();
    _pdf_search_matches.clear();
    _pdf_search_page_ends.clear();
    _pdf_search_index = -1;
    _pdf_search_scan_query.clear();
    _pdf_search_scan_page = 0;
    _ocr_word_cache.clear();
    if (search_result_label)
        set_count_label_text(search_result_label, QStringLiteral("0/0"));
    if (search_prev_button) {
        search_prev_button->setEnabled(false);
        search_next_button->setEnabled(false);
        _refresh_pdf_search_nav_icons();
    }
}

void PDFViewer::_schedule_pdf_search()
{
    // Starting a running QTimer restarts its wait, so each further call puts the search off again.
    _find_timer->start();
}

void PDFViewer::_stop_pdf_search_scan()
{
    // The flag is shared with the worker, which holds its own reference; dropping the viewer's
    // reference below is therefore harmless to a scan that is still running.
    if (_pdf_search_scan_stop)
        *_pdf_search_scan_stop = true;
    _pdf_search_scan_stop.reset();
    _pdf_search_scanning = false;
    // Pages of the stopped scan still on their way are no longer taken.
    ++_pdf_search_scan_id;
}

void PDFViewer::_run_pdf_search()
{
    if (_opening) {
        // One find once the pages are there, with the text the field holds then.
        if (!std::exchange(_find_after_open, true))
            when_opened([this] {
                _find_after_open = false;
                _run_pdf_search();
            });
        return;
    }
    const QString query = text::strip(search_input->text());
    _stop_pdf_search_scan();
    _pdf_search_scan_generation = _workspace_search_generation;
    _pdf_search_matches.clear();
    _pdf_search_page_ends.clear();
    _pdf_search_index = -1;
    _pdf_search_scan_query.clear();
    _pdf_search_scan_page = 0;
    if (query.isEmpty() || !_document) {
        search_input->setToolTip(QString());
        _update_pdf_search_status();
        _apply_pdf_search_highlights();
        return;
    }
    _pdf_search_scan_query = query;
    search_input->setToolTip(I18n::instance().t(QStringLiteral("searching")));
    set_count_label_text(search_result_label, QStringLiteral("0/0"));
    search_prev_button->setEnabled(false);
    search_next_button->setEnabled(false);
    _refresh_pdf_search_nav_icons();
    _apply_pdf_search_highlights();

    // Searching every page grows with the document: a worker reads its own handle (MuPDF handles
    // are not shared between threads) and sends each page's hits as it goes.
    _pdf_search_scanning = true;
    _pdf_search_reported_ms = 0;
    const int scan = _pdf_search_scan_id;
    const auto stop_scan = std::make_shared<std::atomic<bool>>(false);
    _pdf_search_scan_stop = stop_scan;
    const QPointer<PDFViewer> viewer(this);
    const QString path = file_path;
    const int pages = page_count;
    run_background_job(this, QStringLiteral("find in document"),
                       [viewer, scan, stop_scan, path, pages, query](const std::atomic<bool>& stop) -> GuiStep {
                           const auto stopped = [&] { return stop.load() || stop_scan->load(); };
                           std::optional<pdf::PdfDocument> document;
                           try {
                               document = pdf::PdfDocument::open(path);
                           } catch (const std::exception&) {
                               // Every page then reads as one without hits, as a page that cannot be read does.
                           }
                           for (int page = 0; document && page < pages && !stopped(); ++page) {
                               if (_pdf_search_page_probe)
                                   _pdf_search_page_probe(query, page);
                               if (stopped())
                                   break;
                               bool has_images = false;
                               QList<PageFractionRect> hits = native_page_hits(*document, page, query, has_images);
                               QMetaObject::invokeMethod(
                                   QCoreApplication::instance(),
                                   [viewer, scan, page, hits = std::move(hits), has_images] {
                                       if (viewer)
                                           viewer->_take_pdf_search_page(scan, page, hits, has_images);
                                   },
                                   Qt::QueuedConnection);
                           }
                           if (stopped())
                               return {};
                           return [viewer, scan] {
                               if (viewer)
                                   viewer->_finish_pdf_search_scan(scan);
                           };
                       });
}

void PDFViewer::_take_pdf_search_page(int scan, int page_index, const QList<PageFractionRect>& hits, bool has_images)
{
    if (scan != _pdf_search_scan_id || !_pdf_search_scanning || page_index != _pdf_search_page_ends.size())
        return;
    // An edit stops the scan at once; the find for the new text starts when the typing pauses.
    if (text::strip(search_input->text()) != _pdf_search_scan_query) {
        _stop_pdf_search_scan();
        return;
    }
    const int first = int(_pdf_search_matches.size());
    for (const PageFractionRect& rect : hits)
        _pdf_search_matches.append(PdfFindMatch{page_index, rect});
    if (has_images) {
        std::set<std::array<qint64, 4>> keys;
        for (const PageFractionRect& rect : hits)
            keys.insert(viewer_find::rect_key(rect));
        for (const PageFractionRect& found : _ocr_search_rects_for_page(page_index, _pdf_search_scan_query, true)) {
            const PageFractionRect rect = viewer_find::normalized_rect(found.x0, found.y0, found.x1, found.y1);
            if (keys.insert(viewer_find::rect_key(rect)).second)
                _pdf_search_matches.append(PdfFindMatch{page_index, rect});
        }
    }
    _pdf_search_page_ends.append(int(_pdf_search_matches.size()));
    _pdf_search_scan_page = page_index + 1;
    if (int(_pdf_search_matches.size()) > first)
        _set_page_search_matches(page_index);

    // The first page is told at once, the last by the end of the scan, the rest now and then.
    const qint64 now = QDeadlineTimer::current().deadline();
    if (_pdf_search_scan_page >= page_count || now - _pdf_search_reported_ms < FIND_PROGRESS_INTERVAL_MS)
        return;
    _pdf_search_reported_ms = now;
    search_input->setToolTip(text::format_named(I18n::instance().t(QStringLiteral("searching_progress")),
                                                {{QStringLiteral("current"), QString::number(_pdf_search_scan_page)},
                                                 {QStringLiteral("total"), QString::number(page_count)}})
                                 .value_or(I18n::instance().t(QStringLiteral("searching"))));
    _emit_pdf_search_updated(_pdf_search_index + 1, int(_pdf_search_matches.size()), true);
}

void PDFViewer::_finish_pdf_search_scan(int scan)
{
    if (scan != _pdf_search_scan_id || !_pdf_search_scanning)
        return;
    if (text::strip(search_input->text()) != _pdf_search_scan_query) {
        _stop_pdf_search_scan();
        return;
    }
    // Pages the worker's handle could not give count as pages without hits.
    while (_pdf_search_page_ends.size() < page_count)
        _pdf_search_page_ends.append(int(_pdf_search_matches.size()));
    _pdf_search_scan_page = page_count;
    _pdf_search_scanning = false;
    _pdf_search_scan_stop.reset();
    _finalize_pdf_search(_pdf_search_scan_query);
}

void PDFViewer::_finalize_pdf_search(const QString& query)
{
    if (text::strip(search_input->text()) != query)
        return;
    I18n& translator = I18n::instance();
    if (_pdf_search_matches.isEmpty()) {
        search_input->setToolTip(translator.t(QStringLiteral("no_matches_found")));
        _update_pdf_search_status();
        _apply_pdf_search_highlights();
        return;
    }
    const QString count = QString::number(_pdf_search_matches.size());
    search_input->setToolTip(text::format_named(translator.t(QStringLiteral("matches_found")),
                                                {{QStringLiteral("count"), count}})
                                 .value_or(count));
    // Each page got its marks as its hits arrived; an active mark set during the scan goes.
    const int previous = std::exchange(_pdf_search_index, -1);
    _apply_pdf_search_highlight_move(previous);
    const bool keeps_place = std::exchange(_restored_find_query, QString()) == query;
    if (_split_document_mode || keeps_place) {
        _update_pdf_search_status();
        return;
    }
    _jump_to_next_pdf_match();
}

void PDFViewer::_jump_to_next_pdf_match()
{
    if (_pdf_search_matches.isEmpty()) {
        _update_pdf_search_status();
        return;
    }
    const int previous = _pdf_search_index;
    _pdf_search_index = int((_pdf_search_index + 1) % _pdf_search_matches.size());
    const PdfFindMatch match = _pdf_search_matches[_pdf_search_index];
    _focus_pdf_match(match.page_index, match.rect);
    _apply_pdf_search_highlight_move(previous);
    _update_pdf_search_status();
}

void PDFViewer::_jump_to_prev_pdf_match()
{
    if (_pdf_search_matches.isEmpty()) {
        _update_pdf_search_status();
        return;
    }
    const int total = int(_pdf_search_matches.size());
    const int previous = _pdf_search_index;
    _pdf_search_index = _pdf_search_index < 0 ? total - 1 : (_pdf_search_index - 1 + total) % total;
    const PdfFindMatch match = _pdf_search_matches[_pdf_search_index];
    _focus_pdf_match(match.page_index, match.rect);
    _apply_pdf_search_highlight_move(previous);
    _update_pdf_search_status();
}

void PDFViewer::_update_pdf_search_status()
{
    const bool searching = _pdf_search_scanning;
    const int total = int(_pdf_search_matches.size());
    if (total == 0) {
        set_count_label_text(search_result_label, QStringLiteral("0/0"));
        search_prev_button->setEnabled(false);
        search_next_button->setEnabled(false);
        _refresh_pdf_search_nav_icons();
        _emit_pdf_search_updated(0, 0, searching);
        return;
    }
    const int current = _pdf_search_index >= 0 && _pdf_search_index < total ? _pdf_search_index + 1 : 0;
    set_count_label_text(search_result_label, QStringLiteral("%1/%2").arg(current).arg(total));
    search_prev_button->setEnabled(true);
    search_next_button->setEnabled(true);
    _refresh_pdf_search_nav_icons();
    _emit_pdf_search_updated(current, total, searching);
}

void PDFViewer::_emit_pdf_search_updated(int current, int total, bool searching)
{
    Q_EMIT pdf_search_updated(current, total, searching);
    Q_EMIT pdf_workspace_search_updated(current, total, searching, _pdf_search_scan_generation);
}

void PDFViewer::_refresh_pdf_search_nav_icons()
{
    const auto color = [](const QPushButton* button) {
        return button->isEnabled() ? NAV_ENABLED_COLOR : NAV_DISABLED_COLOR;
    };
    search_prev_button->setIcon(build_stroke_icon(QStringLiteral("left"), color(search_prev_button), 14, 1.7));
    search_next_button->setIcon(build_stroke_icon(QStringLiteral("right"), color(search_next_button), 14, 1.7));
}

QList<PageFractionRect> PDFViewer::_ocr_search_rects_for_page(int page_index, const QString& query, bool cached_only)
{
    return viewer_find::ocr_word_hits(_ocr_words_for_page(page_index, cached_only), query);
}

void PDFViewer::_focus_pdf_match(int page_index, const PageFractionRect& rect)
{
    scroll_to_page(page_index);
    if (page_index < 0 || page_index >= page_widgets.size())
        return;
    const double cx = std::clamp((rect.x0 + rect.x1) / 2.0, 0.0, 1.0);
    const QRect area = _page_rect(page_index);
    const QSize viewport = _scroll_area->viewport()->size();
    QScrollBar* vertical = _scroll_area->verticalScrollBar();
    QScrollBar* horizontal = _scroll_area->horizontalScrollBar();
    // The match is shown with a few lines of the text before it above it; one that shows with
    // the page's top leaves the view at the top of its page.
    const int match_top = area.top() + int(std::clamp(std::min(rect.y0, rect.y1), 0.0, 1.0) * area.height());
    const int match_bottom = area.top() + int(std::clamp(std::max(rect.y0, rect.y1), 0.0, 1.0) * area.height());
    const int match_height = std::max(1, match_bottom - match_top);
    const int context = std::min(viewport.height() / 3, match_height * FIND_CONTEXT_LINES);
    const int view_top = vertical->value();
    if (match_top < view_top || match_bottom + match_height > view_top + viewport.height())
        vertical->setValue(std::clamp(match_top - context, vertical->minimum(), vertical->maximum()));
    horizontal->setValue(std::clamp(area.left() + int(cx * area.width()) - viewport.width() / 2,
                                    horizontal->minimum(), horizontal->maximum()));
}

void PDFViewer::_apply_pdf_search_highlights()
{
    for (PDFPageLabel* canvas : _canvases())
        _set_page_search_matches(canvas->page_index());
}

void PDFViewer::_apply_pdf_search_highlight_move(int previous)
{
    // A move changes the active mark only: the pages of the old and the new match.
    const auto page_of = [this](int index) {
        return index >= 0 && index < _pdf_search_matches.size() ? _pdf_search_matches[index].page_index : -1;
    };
    const int from = page_of(previous);
    const int to = page_of(_pdf_search_index);
    if (from >= 0)
        _set_page_search_matches(from);
    if (to >= 0 && to != from)
        _set_page_search_matches(to);
}

std::pair<int, int> PDFViewer::_pdf_search_page_range(int page_index) const
{
    if (page_index < 0 || page_index >= _pdf_search_page_ends.size())
        return {0, 0};
    const int first = page_index == 0 ? 0 : _pdf_search_page_ends[page_index - 1];
    return {first, _pdf_search_page_ends[page_index]};
}

void PDFViewer::_set_page_search_matches(int page_index)
{
    PDFPageLabel* canvas = page_widgets.value(page_index);
    if (!canvas)
        return;
    const auto [first, end] = _pdf_search_page_range(page_index);
    QList<PageFractionRect> rects;
    rects.reserve(end - first);
    std::optional<PageFractionRect> active;
    for (int i = first; i < end; ++i) {
        rects.append(_pdf_search_matches[i].rect);
        if (i == _pdf_search_index)
            active = _pdf_search_matches[i].rect;
    }
    canvas->set_search_matches(rects, active);
}

void PDFViewer::_focus_pdf_search()
{
    const bool collapsed = _toolbar_mode == PdfToolbarMode::Compact || _toolbar_mode == PdfToolbarMode::Narrow;
    if (collapsed && !_split_document_mode && !_compact_search_open)
        _set_compact_search_active(true);
    search_input->setFocus(Qt::ShortcutFocusReason);
    search_input->selectAll();
}

void PDFViewer::_toggle_compact_search(bool checked)
{
    _set_compact_search_active(checked);
}

void PDFViewer::_set_compact_search_active(bool active)
{
    if (active)
        _set_note_tool_active(false, QStringLiteral("search"));
    const bool collapsed = _toolbar_mode == PdfToolbarMode::Compact || _toolbar_mode == PdfToolbarMode::Narrow;
    const bool opened = active && !_compact_search_open;
    _compact_search_open = active && collapsed && !_split_document_mode;
    {
        const QSignalBlocker blocker(search_toggle_button);
        search_toggle_button->setChecked(_compact_search_open);
    }
    search_toggle_button->setProperty("active", _compact_search_open);
    refresh_dynamic_style(search_toggle_button);
    _refresh_search_toggle_icon();
    _update_search_toggle_text();
    if (_toolbar_mode)
        _apply_toolbar_mode(*_toolbar_mode, true);
    else
        _update_toolbar_mode(std::nullopt, false, true);
    if (opened && _compact_search_open)
        QTimer::singleShot(0, this, [this]() {
            search_input->setFocus(Qt::ShortcutFocusReason);
            search_input->selectAll();
        });
}

void PDFViewer::refresh_theme()
{
    const QString toolbar_color = QStringLiteral("#374151");
    zoom_out_button->setIcon(build_stroke_icon(QStringLiteral("remove"), toolbar_color, 16, 1.8));
    zoom_in_button->setIcon(build_stroke_icon(QStringLiteral("add"), toolbar_color, 16, 1.8));
    fit_width_button->setIcon(build_stroke_icon(QStringLiteral("fit_width"), toolbar_color, 16, 1.7));
    fit_page_button->setIcon(build_stroke_icon(QStringLiteral("fit_page"), toolbar_color, 16, 1.7));
    previous_page_button->setIcon(build_stroke_icon(QStringLiteral("left"), toolbar_color, 16, 1.7));
    next_page_button->setIcon(build_stroke_icon(QStringLiteral("right"), toolbar_color, 16, 1.7));
    close_button->setIcon(build_stroke_icon(QStringLiteral("close"), QStringLiteral("#6B7280"), 16, 1.7));
    search_field->refresh_theme();
    search_field->leading_icon->setPixmap(build_stroke_pixmap(QStringLiteral("search"), QStringLiteral("#6B7280"), 14, 1.5));
    search_input->setStyleSheet(
        QStringLiteral("QLineEdit#pdfSearchInput { selection-background-color: #4338CA; selection-color: #FFFFFF; }\n")
        + ThemeManager::tooltip_qss());
    _refresh_search_toggle_icon();
    _refresh_pdf_search_nav_icons();
    _refresh_annotation_icons();
    _invalidate_toolbar_metrics();
    _update_toolbar_mode(std::nullopt, false, true);
    _scroll_area->viewport()->update();
    _pages_container->update();
    update();
}

} // namespace velmoran
