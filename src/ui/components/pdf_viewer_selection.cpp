// The viewer's side of text selection and copying: coordination of the page selections, the drag
// of a selection across pages, copying a selection as a passage, and the selection snapshots that
// carry a selection across a change of page size.
#include "ui/components/pdf_viewer.h"

#include "core/i18n.h"
#include "core/log.h"
#include "core/page_detector.h"
#include "core/passage_copy.h"
#include "core/spelling_dictionary.h"
#include "ui/background_job.h"
#include "ui/components/pdf_annotations.h"
#include "ui/components/toast_notification.h"
#include "util/text.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>

namespace velmoran {

namespace {

const Logger pdf_viewer_selection_log(QStringLiteral("ui.pdf_viewer"));

// How long the notice of a copy that found nothing to copy stays.
constexpr int COPY_NOTICE_MS = 2500;

} // namespace

// ---- Page selections ----

void PDFViewer::_handle_page_selection_changed(int page_index, const QString& text, bool has_selection)
{
    // Outside a drag across pages, one page at a time holds a selection. A selection coming back
    // after a change of page size is one the pages held together before it: it clears nothing.
    if (!_cross_page_drag_active && !_restoring_selection) {
        for (PDFPageLabel* canvas : _canvases()) {
            if (canvas->page_index() != page_index && canvas->has_selection())
                canvas->clear_selection();
        }
        // Nor may the old selection of another page come back once its page is drawn again.
        for (auto it = _selection_snapshots.begin(); it != _selection_snapshots.end();) {
            if (it.key() != page_index)
                it = _selection_snapshots.erase(it);
            else
                ++it;
        }
    }
    // A selection coming back with its page's new render does not move the current page there.
    if (!_restoring_selection) {
        current_page_index = page_index;
        if (!page_input->hasFocus())
            page_input->setText(QString::number(page_index + 1));
    }
    page_total_label->setText(QString::number(page_count));
    if (has_selection) {
        _set_note_tool_active(false, QStringLiteral("selection"));
        passage_copy::prepare_to_copy(text);
    }
    _update_highlight_button_state();
    Q_EMIT selection_available_changed(has_text_selection());
}

void PDFViewer::_set_cross_page_selection_preview(int page_index, int start, int end)
{
    PDFPageLabel* canvas = page_widgets.value(page_index);
    if (!canvas || canvas->words.isEmpty())
        return;
    const TextUnits& ordered = canvas->_ordered_units();
    const int last = static_cast<int>(ordered.size()) - 1;
    const int first = std::clamp(start, 0, last);
    const int through = std::clamp(end, first, last);
    canvas->set_cross_page_preview_words(ordered.mid(first, through - first + 1));
    _cross_page_preview_pages.insert(page_index);
}

void PDFViewer::_clear_cross_page_selection_preview()
{
    // A new press, or a drag's next move, makes the selection the evidence would have redone.
    _drag_waiting_for_evidence.reset();
    if (_cross_page_preview_pages.empty())
        return;
    for (int page : _cross_page_preview_pages) {
        if (PDFPageLabel* canvas = page_widgets.value(page))
            canvas->clear_cross_page_preview();
    }
    _cross_page_preview_pages.clear();
}

void PDFViewer::_update_cross_page_drag_selection(int start_page_index, QPoint global_pos, bool final)
{
    PDFPageLabel* start = page_widgets.value(start_page_index);
    if (!start)
        return;
    const int start_bottom = start->mapToGlobal(QPoint(0, 0)).y() + start->height();
    if (global_pos.y() <= start_bottom) {
        // Back on its own page: the drag is a one-page selection again.
        _clear_cross_page_selection_preview();
        for (int page : _cross_page_selection_pages) {
            if (page == start_page_index)
                continue;
            if (PDFPageLabel* canvas = page_widgets.value(page))
                canvas->clear_selection();
        }
        _cross_page_selection_pages.clear();
        _cross_page_drag_active = false;
        return;
    }

    PDFPageLabel* target = nullptr;
    QPoint target_point;
    for (int page = start_page_index + 1; page < page_widgets.size(); ++page) {
        PDFPageLabel* canvas = page_widgets[page];
        if (!canvas)
            continue;
        const QPoint local = canvas->mapFromGlobal(global_pos);
        if (local.y() < 0)
            continue;
        target = canvas;
        target_point = local;
        if (local.y() <= canvas->height())
            break;
    }
    if (!target) {
        _clear_cross_page_selection_preview();
        if (final)
            _cross_page_drag_active = false;
        return;
    }

    _cross_page_drag_active = true;
    _clear_cross_page_selection_preview();
    _evidence_missed.clear();
    if (!start->words.isEmpty() && start->_selection_anchor_index) {
        // Downwards from the press: a drag that began in white space starts at the character after
        // its caret, one that began on a margin line number at the start of the line it numbers.
        const int count = static_cast<int>(start->_ordered_units().size());
        if (const std::optional<text_selection::SelectionEnd>& pressed = start->_anchor_end) {
            const int from = pressed->line ? pressed->line->first : pressed->position;
            if (from < count)
                start->_selection_anchor_index = from;
        }
        start->_selection_current_index = start->_last_selectable_unit_index().value_or(count - 1);
        start->_update_selection_from_indices(false);
    }

    std::set<int> pages;
    for (int page = start_page_index + 1; page < target->page_index(); ++page) {
        PDFPageLabel* canvas = page_widgets[page];
        if (!canvas || canvas->words.isEmpty())
            continue;
        canvas->_selection_anchor_index = canvas->_first_selectable_unit_index();
        canvas->_selection_current_index = canvas->_last_selectable_unit_index();
        canvas->_update_selection_from_indices(false);
        _set_cross_page_selection_preview(page, *canvas->_selection_anchor_index, *canvas->_selection_current_index);
        pages.insert(page);
    }

    if (!target->words.isEmpty()) {
        // The page's body text up to where the pointer falls in reading order: the character
        // under it, or the one before the caret of the white space it is in.
        const int last = static_cast<int>(target->_ordered_units().size()) - 1;
        const std::optional<text_selection::SelectionEnd> end = target->_selection_end_at(target_point);
        // A margin line number ends the drag with the whole line it numbers.
        const int through = !end ? last : end->caret ? end->position - 1 : end->line ? end->line->second : end->position;
        const int anchor = target->_first_selectable_unit_index().value_or(0);
        if (through >= anchor) {
            target->_selection_anchor_index = anchor;
            target->_selection_current_index = std::min(last, through);
            target->_update_selection_from_indices(final);
            _set_cross_page_selection_preview(target->page_index(), anchor, *target->_selection_current_index);
            pages.insert(target->page_index());
        } else if (target->has_selection()) {
            // Above the page's text: the drag holds nothing of it yet.
            target->clear_selection();
        }
    }

    for (int page : _cross_page_selection_pages) {
        if (page == start_page_index || pages.count(page) != 0)
            continue;
        if (PDFPageLabel* canvas = page_widgets.value(page))
            canvas->clear_selection();
    }
    _cross_page_selection_pages = pages;
    if (final)
        _cross_page_drag_active = false;
    // Pages whose running heads were told without their evidence: the selection is made again
    // when it comes, as this move would have made it.
    if (!_evidence_missed.empty())
        _drag_waiting_for_evidence = EvidenceWaitingDrag{start_page_index, target->page_index(), target_point,
                                                         target->size(), final, start->_selection_anchor_index,
                                                         _evidence_missed};
    _update_highlight_button_state();
}

// ---- Copying ----

void PDFViewer::_copy_from_focused_page(bool paraphrase)
{
    // What a copy leaves out as running heads and feet depends on the pages around the selected
    // ones, which a worker reads: a copy asked before they are read is made when they come (after
    // a drag that met them unread is made again with them), never with less.
    if (_drag_waiting_for_evidence || !_copies_waiting_for_evidence.empty()) {
        _copies_waiting_for_evidence.push_back([this, paraphrase] { _copy_from_focused_page(paraphrase); });
        return;
    }
    QStringList fragments;
    std::optional<int> first_page;
    bool any_selection = false;
    for (const PDFPageLabel* canvas : _canvases()) {
        if (!canvas->has_selection())
            continue;
        any_selection = true;
        const QString fragment = text::strip(canvas->selected_text());
        if (fragment.isEmpty())
            continue;
        fragments.append(fragment);
        if (!first_page)
            first_page = canvas->page_index();
    }
    if (!any_selection) {
        // A drag that covered no text: say so rather than leave the clipboard as it was unremarked.
        if (has_loaded_pdf())
            _show_copy_notice(_localized_or(I18n::instance(), QStringLiteral("no_text_selected"),
                                            QStringLiteral("No text selected")));
        return;
    }
    if (fragments.size() >= 2) {
        // A selection over several pages is copied as it stands: it is not continued. The running
        // heads and feet of the pages it crosses are left out, as at the edges of one page.
        if (!_source_id || !_project_id)
            return;
        _evidence_missed.clear();
        QStringList bodies;
        std::optional<int> first_body_page;
        int last_body_page = *first_page;
        for (const PDFPageLabel* canvas : _canvases()) {
            const QString body = canvas->has_selection() ? text::strip(canvas->_selected_text_without_furniture()) : QString();
            if (body.isEmpty())
                continue;
            bodies.append(body);
            if (!first_body_page)
                first_body_page = canvas->page_index();
            last_body_page = canvas->page_index();
        }
        if (!_evidence_missed.empty()) {
            _copies_waiting_for_evidence.push_back([this, paraphrase] { _copy_from_focused_page(paraphrase); });
            return;
        }
        if (first_body_page)
            _queue_passage_copy({bodies, *first_body_page, false, false, paraphrase, last_body_page});
        return;
    }
    if (auto* focused = qobject_cast<PDFPageLabel*>(focusWidget()); focused && focused->has_selection()
        && page_widgets.contains(focused)) {
        _emit_copy_signal(focused->_copied_text(), focused->page_index(), paraphrase);
        return;
    }
    for (const PDFPageLabel* canvas : _canvases()) {
        if (canvas->has_selection()) {
            _emit_copy_signal(canvas->_copied_text(), canvas->page_index(), paraphrase);
            return;
        }
    }
}

void PDFViewer::_emit_copy_signal(const QString& text, int page_index, bool paraphrase)
{
    if (!_source_id || !_project_id || text.isEmpty())
        return;
    const auto wait_for_evidence = [this, text, page_index, paraphrase] {
        _copies_waiting_for_evidence.push_back(
            [this, text, page_index, paraphrase] { _emit_copy_signal(text, page_index, paraphrase); });
    };
    if (!_copies_waiting_for_evidence.empty()) {
        wait_for_evidence();
        return;
    }
    // Whether the selection may go on is read now: the selection may change before the text is made.
    const PDFPageLabel* canvas = page_widgets.value(page_index);
    const bool reaches_end =
        canvas && passage_copy::selection_reaches_page_end(canvas->_ordered_units(), canvas->selected_words,
                                                           canvas->_reading_height());
    _evidence_missed.clear();
    const bool ends_entry =
        reaches_end && passage_copy::ends_in_labelled_entry(canvas->_ordered_units(), canvas->_reading_height(),
                                                            _running_head_evidence(page_index));
    if (!_evidence_missed.empty()) {
        wait_for_evidence();
        return;
    }
    _queue_passage_copy({{text}, page_index, reaches_end, ends_entry, paraphrase});
}

void PDFViewer::_show_copy_notice(const QString& message)
{
    // A toast rather than a tooltip: a tooltip goes with the release of the key that asked.
    if (!_copy_notice)
        _copy_notice = new ToastNotification(this);
    _copy_notice->show_message(message, COPY_NOTICE_MS, QStringLiteral("warning"));
}

void PDFViewer::_queue_passage_copy(PassageCopyRequest request)
{
    _waiting_passage_copies.push_back(std::move(request));
    if (!_emitting_passage_copies && !(_passage_copy_timer && _passage_copy_timer->isActive()))
        _emit_waiting_passage_copies();
}

QString PDFViewer::_passage_copy_text(const PassageCopyRequest& request, int* last_page)
{
    if (last_page)
        *last_page = std::max(request.page_index, request.last_page_index.value_or(request.page_index));
    if (request.fragments.size() >= 2)
        return passage_copy::join_page_fragments(request.fragments);
    QString copied = request.fragments.value(0);
    if (const PDFPageLabel* canvas = page_widgets.value(request.page_index)) {
        const int start = canvas->page_index();
        copied = request.reaches_page_end
                     ? passage_copy::extend_selection_with_next_pages(
                           copied, start, page_count,
                           [this, start, &request](int page) -> std::optional<QString> {
                               const PDFPageLabel* next = page_widgets.value(page);
                               // A labelled entry goes on at most onto the next page: the label
                               // that opens that page's next entry ends it.
                               if (!next || (request.ends_entry && page != start + 1))
                                   return std::nullopt;
                               const QString continuation = _extract_next_page_continuation(
                                   page, next, next->_ordered_units(), request.ends_entry);
                               // Still being read: the copy is made again when it has been.
                               if (!_evidence_missed.empty())
                                   return std::nullopt;
                               return continuation;
                           },
                           last_page)
                     : _normalize_copied_text(copied);
    }
    // A copy that holds a numbered line of the body's own text is body text as a whole, though
    // it be only "#2".
    if (request.fragments.value(0).contains(QChar(text_selection::NUMBERED_LINE_MARK)))
        copied.prepend(QChar(text_selection::NUMBERED_LINE_MARK));
    return _normalize_copied_text(copied);
}

void PDFViewer::_emit_waiting_passage_copies(bool wait)
{
    if (_emitting_passage_copies)
        return;
    if (_passage_copy_timer)
        _passage_copy_timer->stop();
    _emitting_passage_copies = true;
    while (!_waiting_passage_copies.empty()) {
        QString text;
        QStringList unread;
        int last_page = 0;
        _evidence_missed.clear();
        if (wait) {
            // The document goes next: the copy is made with what has been read of its pages.
            text = _passage_copy_text(_waiting_passage_copies.front(), &last_page);
        } else {
            // Mending a line-break hyphen needs the dictionary of the text's language, which the
            // selection started reading; a copy that comes first waits for it off this thread
            // (the copies behind it too, to keep their order) and is made again once it is there.
            spelling::NoWaitScope scope;
            text = _passage_copy_text(_waiting_passage_copies.front(), &last_page);
            unread = scope.unread();
        }
        if (!unread.isEmpty()) {
            _passage_copy_languages = unread;
            if (!_passage_copy_timer) {
                _passage_copy_timer = new QTimer(this);
                _passage_copy_timer->setInterval(15);
                connect(_passage_copy_timer, &QTimer::timeout, this, [this] {
                    for (const QString& language : std::as_const(_passage_copy_languages)) {
                        if (!spelling::is_read(language))
                            return;
                    }
                    _emit_waiting_passage_copies();
                });
            }
            _passage_copy_timer->start();
            break;
        }
        if (!_evidence_missed.empty()) {
            // A page the copy goes on with is read for its running heads: the copy (and the
            // ones behind it) is made again when it has been.
            _passage_copies_wait_for_evidence = true;
            break;
        }
        const PassageCopyRequest request = _waiting_passage_copies.front();
        _waiting_passage_copies.erase(_waiting_passage_copies.begin());
        // Read for this copy alone: the next one reads its pages as they are then.
        _read_continuations.clear();
        if (text.isEmpty() || !_source_id || !_project_id)
            continue;
        // A receiver may open a modal prompt: copies made meanwhile queue behind this loop.
        if (request.paraphrase)
            Q_EMIT copy_event_paraphrase(text, request.page_index, *_source_id, *_project_id, last_page);
        else
            Q_EMIT copy_event(text, request.page_index, *_source_id, *_project_id, last_page);
    }
    _emitting_passage_copies = false;
}

QString PDFViewer::_normalize_copied_text(const QString& text)
{
    return passage_copy::normalize_copied_text(text);
}

bool PDFViewer::_is_non_body_line(const QString& line)
{
    return passage_copy::is_non_body_line(line);
}

QString PDFViewer::_extract_next_page_continuation(int page_index, const PDFPageLabel* canvas, const TextUnits& units,
                                                  bool entry_only)
{
    const text_selection::RunningHeadEvidence& evidence = _running_head_evidence(page_index);
    if (_evidence_missed.count(page_index) != 0)
        return {};
    // The page's words are read by a worker from a document of its own; the copy waits for them
    // as for the page's running heads.
    const ReadContinuation key{page_index, entry_only, canvas->_reading_height()};
    const auto read = std::find_if(_read_continuations.begin(), _read_continuations.end(),
                                   [&key](const auto& known) { return known.first == key; });
    if (read != _read_continuations.end())
        return read->second;
    // The document is going: the page's words as its canvas holds them, the document not read.
    if (_evidence_at_hand_only)
        return passage_copy::extract_next_page_continuation(nullptr, page_index, units, key.canvas_height, entry_only,
                                                            evidence);
    _evidence_missed.insert(page_index);
    if (_continuation_reading == _evidence_generation)
        return {};
    const int generation = _evidence_generation;
    _continuation_reading = generation;
    run_background_job(this, QStringLiteral("copy continues"),
                       [this, path = file_path, key, units, evidence, generation,
                        probe = _page_read_probe](const std::atomic<bool>& gone) -> GuiStep {
                           QString text;
                           if (!gone) {
                               if (probe)
                                   probe(key.page);
                               try {
                                   const DetectionDocument document(path);
                                   text = passage_copy::extract_next_page_continuation(
                                       &document.get(), key.page, units, key.canvas_height, key.entry_only, evidence);
                               } catch (const std::exception& e) {
                                   // Without the document, the page's units are read as they are shown.
                                   pdf_viewer_selection_log.exception(LogLevel::Debug, QStringLiteral("The next page could not be read."),
                                                                      e);
                                   text = passage_copy::extract_next_page_continuation(
                                       nullptr, key.page, units, key.canvas_height, key.entry_only, evidence);
                               }
                           }
                           return [this, key, text, generation] {
                               // A reading for the document before leaves the present one's alone.
                               if (_continuation_reading == generation)
                                   _continuation_reading.reset();
                               if (generation != _evidence_generation)
                                   return;
                               _read_continuations.emplace_back(key, text);
                               _emit_waiting_passage_copies();
                           };
                       });
    return {};
}

// ---- Selection snapshots ----

void PDFViewer::_capture_selection_restore_snapshots()
{
    for (const PDFPageLabel* canvas : _canvases()) {
        if (!canvas->has_selection() || _selection_snapshots.contains(canvas->page_index()))
            continue;
        _selection_snapshots.insert(canvas->page_index(),
                                    SelectionSnapshot{canvas->selected_text(), canvas->_selection_anchor_index,
                                                      canvas->_selection_current_index});
    }
}

void PDFViewer::_restore_page_selection(int page_index)
{
    if (!_selection_snapshots.contains(page_index))
        return;
    const SelectionSnapshot snapshot = _selection_snapshots.take(page_index);
    PDFPageLabel* canvas = page_widgets.value(page_index);
    if (!canvas)
        return;
    const int count = static_cast<int>(canvas->_ordered_units().size());
    const auto valid = [count](const std::optional<int>& index) { return index && *index >= 0 && *index < count; };
    const bool restoring = std::exchange(_restoring_selection, true);
    if (valid(snapshot.anchor_index) && valid(snapshot.current_index)) {
        canvas->_selection_anchor_index = snapshot.anchor_index;
        canvas->_selection_current_index = snapshot.current_index;
        canvas->_selection_drag_active = false;
        canvas->_update_selection_from_indices(true);
    } else if (!snapshot.text.isEmpty()) {
        canvas->select_passage(snapshot.text);
    }
    _restoring_selection = restoring;
}

} // namespace velmoran
