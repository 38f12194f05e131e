// The search window's view states, status card, progress line, busy controls and close protocol.

#include "ui/components/semantic_search_dialog.h"
#include "ui/components/semantic_refine_dialog.h"

#include "core/i18n.h"
#include "core/semantic_index_coordinator.h"
#include "ui/components/search_field.h"
#include "util/text.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace velmoran {

namespace {

// Reduces the window's search, build and component conditions to one view state and shows either
// the result area or a status card for it. A status key is stored first, then mapped to a state,
// and _set_view_state sets visibility and renders the card; _set_idle_view_state ranks all the
// conditions when no new status is being set. _start_search_task begins a run, the cancelled,
// failed and finished handlers unwind it, and _sync_busy_controls derives the controls from what
// is running. Card geometry waits for zero-delay timers so that several renders share one pass. A
// close completes only after the search task has stopped and given up its client.
constexpr int CARD_MAX_WIDTH = 520;
constexpr int CARD_MIN_WIDTH = 240;
constexpr int CARD_MIN_HEIGHT = 104;

struct StateName {
    SemanticViewState state;
    const char* name;
};
// Both conversions below read this one table, so a pair entered here works in both directions. The
// size is written out, so adding a state means raising it together with the entry.
constexpr std::array<StateName, 16> STATE_NAMES{{
    {SemanticViewState::FIRST_USE, "first_use"},
    {SemanticViewState::READY_EMPTY, "ready_empty"},
    {SemanticViewState::SEARCHING, "searching"},
    {SemanticViewState::RESULTS, "results"},
    {SemanticViewState::MANY_RESULTS, "many_results"},
    {SemanticViewState::NO_RESULTS, "no_results"},
    {SemanticViewState::INDEX_REQUIRED, "index_required"},
    {SemanticViewState::MODEL_MISMATCH, "model_mismatch"},
    {SemanticViewState::INDEXING, "indexing"},
    {SemanticViewState::COMPONENT_BUSY, "component_busy"},
    {SemanticViewState::PARTIAL, "partial"},
    {SemanticViewState::LANGUAGE_REQUIRED, "language_required"},
    {SemanticViewState::QUERY_TOO_BROAD, "query_too_broad"},
    {SemanticViewState::NO_DIRECT_EVIDENCE, "no_direct_evidence"},
    {SemanticViewState::REFINED_EMPTY, "refined_empty"},
    {SemanticViewState::ERROR, "error"},
}};

// Both keys lead to MANY_RESULTS. Testing them in one place keeps the key mapping and the status
// refresh in agreement.
bool is_many_key(const QString& key)
{
    return key == QLatin1String("semantic_many_results_exact") || key == QLatin1String("semantic_many_results_at_least");
}

text::Placeholders placeholders(const QVariantMap& values)
{
    text::Placeholders out;
    for (auto it = values.begin(); it != values.end(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

// Height of `text` wrapped at `width` in `font`, centred, as a label would lay it out.
int wrapped_height(const QFont& font, const QString& text, int width)
{
    const QFontMetrics metrics(font);
    // The tall rectangle only gives the text room to wrap; the height returned is that of the
    // laid-out lines. A width of 0 or less is measured as 1.
    return metrics.boundingRect(QRect(0, 0, std::max(1, width), 16384), Qt::AlignHCenter | Qt::TextWordWrap, text)
        .height();
}

} // namespace

// A state absent from the table reads as ready_empty, so callers always get a usable name.
QString to_string(SemanticViewState state)
{
    for (const StateName& entry : STATE_NAMES) {
        if (entry.state == state)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("ready_empty");
}

// The match is exact and case-sensitive, and unknown text gives no value instead of a default
// state.
std::optional<SemanticViewState> semantic_view_state_from_string(const QString& value)
{
    for (const StateName& entry : STATE_NAMES) {
        if (value == QLatin1String(entry.name))
            return entry.state;
    }
    return std::nullopt;
}

// ---- Status card and ring --------------------------------------------------------------------------

int _SemanticStatusCard::heightForWidth(int width) const
{
    QLayout* card_layout = layout();
    if (!card_layout)
        return QFrame::heightForWidth(width);
    const int frame = std::max(1, frameWidth());
    // The layout is measured inside the frame, and the frame is added back to the height with 2
    // pixels to spare. At width 300 with a frame of 1 the inner width is 298; a natural height of
    // 150 gives 154, while 80 gives 84 and is raised to 104.
    const int inner = std::max(1, width - 2 * frame);
    int natural = 0;
    for (int candidate : {card_layout->totalHeightForWidth(inner), card_layout->heightForWidth(inner),
                          card_layout->totalMinimumSize().height()}) {
        // A layout without a height for the given width answers with a negative number, which is
        // skipped. The largest remaining answer wins, so the card is not lower than its layout's
        // minimum.
        if (candidate >= 0)
            natural = std::max(natural, candidate);
    }
    return std::max(CARD_MIN_HEIGHT, natural + 2 * frame + 2);
}

// Height depends on width here, so the hint is worked out for the card's present width, or for the
// base hint before it has one. The floor of 260 keeps a very narrow width from wrapping the text
// into an overly tall hint.
QSize _SemanticStatusCard::minimumSizeHint() const
{
    QSize hint = QFrame::minimumSizeHint();
    const int basis = std::max(260, width() > 0 ? width() : hint.width());
    hint.setHeight(heightForWidth(basis));
    return hint;
}

_SemanticActivityIndicator::_SemanticActivityIndicator(QWidget* parent) : QWidget(parent)
{
    setFixedSize(32, 32);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// No value means the amount of work is unknown, which draws an arc of fixed length. Known values
// are held to 0 to 1, so 1.4 draws a full ring.
void _SemanticActivityIndicator::set_progress(std::optional<double> value)
{
    _progress = value ? std::optional<double>(std::clamp(*value, 0.0, 1.0)) : std::nullopt;
    update();
}

void _SemanticActivityIndicator::advance()
{
    // A full turn takes 96 steps of 3.75 degrees; fmod keeps the angle below 360 however long the
    // ring spins.
    _angle = std::fmod(_angle + 3.75, 360.0);
    update();
}

// The floor of 8 degrees keeps early progress visible: 0.01 would be 3.6 degrees and is drawn as
// 8, while 0.5 is drawn as 180.
double _SemanticActivityIndicator::sweep_degrees() const
{
    if (!_progress)
        return 108.0;
    return std::max(8.0, *_progress * 360.0);
}

void _SemanticActivityIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The pens are centred on the outline, so half their width lies outside it. The 4 pixel inset
    // keeps the 3.4 pixel arc within the widget.
    const QRectF ring = QRectF(rect()).adjusted(4, 4, -4, -4);
    QColor track = palette().color(QPalette::Mid);
    track.setAlpha(90);
    QPen pen(track, 3.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawEllipse(ring);
    QPen arc(palette().color(QPalette::Highlight), 3.4);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // Qt angles run counter-clockwise from 3 o'clock in 1/16 degree.
    const double start = 90.0 - _angle;
    // With the angle at 0 the arc starts at 90 * 16 = 1440, which is 12 o'clock. The negative span
    // makes it grow clockwise: half progress is -2880.
    painter.drawArc(ring, static_cast<int>(std::lround(start * 16)), static_cast<int>(std::lround(-sweep_degrees() * 16)));
}

// ---- Status key and view states --------------------------------------------------------------------

void SemanticSearchDialog::_set_result_status(const QString& key, const QVariantMap& values)
{
    // The key and its values are stored untranslated, so the text can be built again later, for
    // example after a language change.
    _result_status_key = key;
    _result_status_values = values;
    _refresh_result_status_translation();
}

// Decides the state from the key alone, without looking at results. An unlisted key such as
// semantic_search_cancelled falls to READY_EMPTY, where its text still appears as the card's
// heading.
SemanticViewState SemanticSearchDialog::_view_state_for_status_key(const QString& key)
{
    if (key == QLatin1String("searching") || key == QLatin1String("semantic_search_cancelling"))
        return SemanticViewState::SEARCHING;
    if (key == QLatin1String("semantic_no_relevant_results") || key == QLatin1String("semantic_query_language_ambiguous"))
        return SemanticViewState::NO_RESULTS;
    if (is_many_key(key))
        return SemanticViewState::MANY_RESULTS;
    if (key == QLatin1String("semantic_query_too_broad"))
        return SemanticViewState::QUERY_TOO_BROAD;
    if (key == QLatin1String("semantic_no_direct_evidence"))
        return SemanticViewState::NO_DIRECT_EVIDENCE;
    if (key == QLatin1String("semantic_index_required"))
        return SemanticViewState::INDEX_REQUIRED;
    if (key == QLatin1String("semantic_search_failed"))
        return SemanticViewState::ERROR;
    return SemanticViewState::READY_EMPTY;
}

QString SemanticSearchDialog::_translated_result_status() const
{
    if (_result_status_key.isEmpty())
        return {};
    QString status = i18n->t(_result_status_key);
    // If the placeholders cannot be filled, the translated pattern is shown as it is, so the
    // status does not go blank.
    if (!_result_status_values.isEmpty())
        status = text::format_named(status, placeholders(_result_status_values)).value_or(status);
    // The omission note follows whatever status is stored, so a count changed later shows up at
    // the next translation.
    if (_scope_omission_count != 0) {
        const QString pattern = i18n->t(QStringLiteral("semantic_scope_omissions"));
        status += QStringLiteral(" \u00B7 ")
                  + text::format_named(pattern, {{QStringLiteral("count"), QString::number(_scope_omission_count)}})
                        .value_or(pattern);
    }
    return status;
}

void SemanticSearchDialog::_refresh_result_status_translation()
{
    const QString key = _result_status_key;
    // An empty key leaves the label and the view state alone, which preserves plain text set
    // through _clear_result_cards.
    if (key.isEmpty())
        return;
    if (key == QLatin1String("searching")) {
        result_status->clear();
        _set_view_state(SemanticViewState::SEARCHING);
        return;
    }
    const QString status = _translated_result_status();
    // Tested ahead of the general result branch because an empty refined set has a state of its
    // own, even when broader results exist.
    if (key == QLatin1String("semantic_refined_result_count")) {
        result_status->setText(status);
        _set_view_state(_results.isEmpty() ? SemanticViewState::REFINED_EMPTY : SemanticViewState::RESULTS);
        return;
    }
    // With main results the state follows the result set. With broader results alone the key
    // decides, so a too-broad or no-direct-evidence outcome keeps its own state while the list
    // stays visible.
    if (!_results.isEmpty() || !_broader_results.isEmpty()) {
        result_status->setText(status);
        if (!_results.isEmpty())
            _set_view_state(is_many_key(key) ? SemanticViewState::MANY_RESULTS : SemanticViewState::RESULTS);
        else
            _set_view_state(_view_state_for_status_key(key));
        return;
    }
    // Nothing is listed, so the card carries the text as its heading and the label above the
    // results is emptied.
    result_status->clear();
    _set_view_state(_view_state_for_status_key(key));
}

void SemanticSearchDialog::_set_idle_view_state(std::optional<bool> component_ready, bool repair_required,
                                                bool model_mismatch)
{
    // Without a readiness argument all three values come from the last stored reading, and the
    // other two arguments are ignored.
    if (!component_ready) {
        component_ready = _last_component_ready;
        repair_required = _last_repair_required;
        model_mismatch = _last_model_mismatch;
    }
    // The order of the tests is the priority. Results and a stored status outrank a build, a
    // missing component or a missing index, so a result set stays up while an index is being
    // built. Unknown readiness matches neither the FIRST_USE nor the INDEX_REQUIRED test, so it is
    // not mistaken for a missing component.
    SemanticViewState state = SemanticViewState::READY_EMPTY;
    if (_search_task->isRunning())
        state = SemanticViewState::SEARCHING;
    else if (_last_component_state == QLatin1String("downloading") || _last_component_state == QLatin1String("verifying"))
        state = SemanticViewState::COMPONENT_BUSY;
    else if (!_results.isEmpty())
        state = _is_many_result_set() ? SemanticViewState::MANY_RESULTS : SemanticViewState::RESULTS;
    else if (!_result_status_key.isEmpty())
        state = _refinement_active && _result_status_key == QLatin1String("semantic_refined_result_count")
                    ? SemanticViewState::REFINED_EMPTY
                    : _view_state_for_status_key(_result_status_key);
    else if (repair_required)
        state = SemanticViewState::ERROR;
    else if (component_ready.has_value() && !*component_ready)
        state = SemanticViewState::FIRST_USE;
    else if (_scope_index_busy())
        state = SemanticViewState::INDEXING;
    else if (model_mismatch)
        state = SemanticViewState::MODEL_MISMATCH;
    else if (component_ready.value_or(false) && !_index_ready)
        state = SemanticViewState::INDEX_REQUIRED;
    _set_view_state(state);
}

void SemanticSearchDialog::_set_view_state(SemanticViewState state)
{
    // Folded before it is stored, so _view_state does not hold LANGUAGE_REQUIRED and later
    // comparisons need not consider it.
    if (state == SemanticViewState::LANGUAGE_REQUIRED)
        state = SemanticViewState::NO_RESULTS;
    _view_state = state;
    const bool has_results = !_results.isEmpty();
    const bool has_broader = !_broader_results.isEmpty();
    // Rows alone are not enough; the state must be one that shows them. With only broader results,
    // QUERY_TOO_BROAD shows the container but keeps result_scroll hidden, whereas MANY_RESULTS
    // without main results shows the card.
    const bool result_area = (has_results
                              && (state == SemanticViewState::RESULTS || state == SemanticViewState::MANY_RESULTS
                                  || state == SemanticViewState::PARTIAL))
                             || (has_broader
                                 && (state == SemanticViewState::RESULTS || state == SemanticViewState::PARTIAL
                                     || state == SemanticViewState::QUERY_TOO_BROAD
                                     || state == SemanticViewState::NO_DIRECT_EVIDENCE));
    result_container->setVisible(result_area);
    result_scroll->setVisible(result_area && has_results);
    result_status->setVisible(result_area);
    empty_prompt_host->setVisible(!result_area);
    many_result_actions->setVisible(!result_area && state == SemanticViewState::MANY_RESULTS && _decision_required);
    _render_status_presentation(_presentation_for_state(state));
}

SemanticStatusPresentation SemanticSearchDialog::_presentation_for_state(SemanticViewState state) const
{
    const auto t = [this](const char* key) { return i18n->t(QString::fromLatin1(key)); };
    const QString status = _translated_result_status();
    // A stored status replaces the default title of the states that use this helper. States that
    // call t directly, such as INDEXING and REFINED_EMPTY, keep a fixed heading whatever status is
    // stored.
    const auto heading = [&](const char* key) { return _result_status_key.isEmpty() ? t(key) : status; };
    SemanticStatusPresentation p;
    p.state = state;
    switch (state) {
    case SemanticViewState::SEARCHING: {
        p.active = true;
        // Either the flag or the key is enough. The body and metric then stay empty, so no waiting
        // message or progress appears beside the cancelling text.
        const bool cancelling = _search_cancelling || _result_status_key == QLatin1String("semantic_search_cancelling");
        if (cancelling) {
            p.heading = _semantic_text(*i18n, QStringLiteral("semantic_search_cancelling"),
                                       QStringLiteral("semantic_operation_cancelling"));
        } else {
            p.heading = heading("searching");
            p.body = _current_search_wait_message();
            p.metric = _search_progress_metric;
        }
        break;
    }
    case SemanticViewState::INDEXING:
        p.active = true;
        p.heading = t("semantic_state_indexing");
        p.body = t("semantic_index_duration_note");
        // isHidden reads the label's own flag. isVisible would also be false when a parent is
        // hidden, and the percentage would be lost from the card.
        if (!progress_percent_label->isHidden())
            p.metric = text::strip(progress_percent_label->text());
        break;
    case SemanticViewState::COMPONENT_BUSY: {
        p.active = true;
        // The general text remains when the busy state came from a failed search and not from a
        // download or verification reading.
        QString status_text = t("semantic_operation_in_progress");
        if (_last_component_state == QLatin1String("downloading"))
            status_text = t("semantic_component_downloading");
        else if (_last_component_state == QLatin1String("verifying"))
            status_text = t("semantic_component_verifying");
        const QString pattern = t("semantic_selected_model_status");
        p.heading = text::format_named(pattern, {{QStringLiteral("model"), model_combo->currentText()},
                                                 {QStringLiteral("status"), status_text}})
                        .value_or(pattern);
        p.body = t("semantic_component_busy_error");
        break;
    }
    case SemanticViewState::MANY_RESULTS:
        p.heading = heading("semantic_many_results_title");
        p.body = t("semantic_many_results_choice_help");
        p.show_decision_actions = _decision_required;
        break;
    case SemanticViewState::REFINED_EMPTY:
        p.heading = t("semantic_no_relevant_results");
        p.body = t("semantic_refine_within_help");
        break;
    case SemanticViewState::NO_RESULTS:
    case SemanticViewState::LANGUAGE_REQUIRED:
        p.heading = heading("semantic_no_relevant_results");
        p.body = t("semantic_no_direct_evidence_body");
        break;
    case SemanticViewState::FIRST_USE:
        p.heading = heading("semantic_install_model");
        p.body = t("semantic_privacy_help");
        break;
    case SemanticViewState::INDEX_REQUIRED:
        p.heading = heading("semantic_enable_project");
        p.body = t("semantic_index_duration_note");
        break;
    case SemanticViewState::MODEL_MISMATCH:
        p.heading = heading("semantic_rebuild_index");
        p.body = t("semantic_scope_all_help");
        break;
    case SemanticViewState::QUERY_TOO_BROAD:
        p.heading = heading("semantic_query_too_broad_title");
        p.body = t("semantic_query_too_broad_body");
        break;
    case SemanticViewState::NO_DIRECT_EVIDENCE:
        p.heading = heading("semantic_no_direct_evidence_title");
        p.body = t("semantic_no_direct_evidence_body");
        break;
    case SemanticViewState::PARTIAL:
        p.heading = heading("semantic_state_partial");
        p.body = t("semantic_result_guidance");
        break;
    case SemanticViewState::ERROR:
        p.heading = heading("semantic_error_title");
        p.body = t("semantic_error_body");
        break;
    // RESULTS can share the empty-state text because the result area replaces the card whenever
    // there is a row to show.
    case SemanticViewState::READY_EMPTY:
    case SemanticViewState::RESULTS:
        p.heading = heading("semantic_empty_title");
        p.body = t("semantic_empty_body");
        break;
    }
    return p;
}

void SemanticSearchDialog::_render_status_presentation(const SemanticStatusPresentation& presentation)
{
    empty_prompt_heading->setText(presentation.heading);
    empty_prompt_body->setText(presentation.body);
    empty_prompt_body->setVisible(!presentation.body.isEmpty());
    empty_prompt_metric->setText(presentation.metric);
    empty_prompt_metric->setVisible(!presentation.metric.isEmpty());
    many_result_actions->setVisible(presentation.show_decision_actions);
    // Heading, body and metric become one accessible name, so assistive tools can read the card as
    // a whole; empty parts are left out so that no stray separators appear.
    QStringList parts;
    for (const QString& part : {presentation.heading, presentation.body, presentation.metric}) {
        if (!part.isEmpty())
            parts << part;
    }
    empty_prompt->setAccessibleName(parts.join(QStringLiteral(". ")));
    _sync_search_animation(presentation.state);
    _schedule_status_card_geometry();
}

// Runs on each render of the card, so it must not disturb an animation that is already under way.
void SemanticSearchDialog::_sync_search_animation(SemanticViewState state)
{
    const bool animated = state == SemanticViewState::SEARCHING || state == SemanticViewState::INDEXING
                          || state == SemanticViewState::COMPONENT_BUSY;
    empty_prompt_title->setVisible(!animated);
    search_activity_label->setVisible(animated);
    const bool running = _animations_allowed();
    if (animated) {
        // A search shows no measured share on the ring. INDEXING and COMPONENT_BUSY keep the value
        // that _set_progress_metrics last gave it.
        if (state == SemanticViewState::SEARCHING)
            search_activity_label->set_progress(std::nullopt);
        // Starting an active QTimer restarts its interval, so frequent progress renders would keep
        // putting off the next tick without this test. The message timer below is guarded for the
        // same reason.
        if (running && !_search_animation_timer->isActive()) {
            search_activity_label->advance();
            _search_animation_timer->start();
        }
        if (!running)
            _search_animation_timer->stop();
    } else {
        _search_animation_timer->stop();
        search_activity_label->set_progress(std::nullopt);
    }
    const bool rotate = state == SemanticViewState::SEARCHING && !_search_cancelling;
    // Only the start of a rotation goes back to the first message; later renders of the same
    // search keep their place.
    if (rotate && !_search_wait_message_active)
        _search_wait_message_index = 0;
    _search_wait_message_active = rotate;
    if (rotate && running) {
        if (!_search_wait_message_timer->isActive())
            _search_wait_message_timer->start();
    } else {
        // A search without permitted animation stops the timer but keeps the index, so its current
        // message stays put.
        _search_wait_message_timer->stop();
        if (!rotate)
            _search_wait_message_index = 0;
    }
}

void SemanticSearchDialog::_advance_search_animation()
{
    search_activity_label->advance();
}

QString SemanticSearchDialog::_search_wait_message(int index) const
{
    // The second modulo handles negative indexes: -1 % 5 is -1 in C++, then 4 after adding 5,
    // which selects message 5.
    const int slot = ((index % 5) + 5) % 5;
    return _semantic_text(*i18n, QStringLiteral("semantic_search_wait_%1").arg(slot + 1), QStringLiteral("searching"));
}

QString SemanticSearchDialog::_current_search_wait_message() const
{
    return _search_wait_message(_search_wait_message_index);
}

void SemanticSearchDialog::_advance_search_wait_message()
{
    // A tick may arrive after the state has changed or a cancel has begun; it stops the timer and
    // leaves the card alone.
    if (_view_state != SemanticViewState::SEARCHING || _search_cancelling) {
        _search_wait_message_timer->stop();
        return;
    }
    _search_wait_message_index = (_search_wait_message_index + 1) % 5;
    // Rendering the whole card, instead of setting just the label, keeps its accessible name in
    // step with the new message.
    _render_status_presentation(_presentation_for_state(SemanticViewState::SEARCHING));
}

// ---- Card geometry ---------------------------------------------------------------------------------

void SemanticSearchDialog::_schedule_status_card_geometry()
{
    // The flag stays set until the timer's handler runs, so further renders in the same turn of
    // the event loop add no extra passes.
    if (_status_geometry_pending)
        return;
    _status_geometry_pending = true;
    _status_geometry_timer->start(0);
}

void SemanticSearchDialog::_apply_scheduled_status_card_geometry()
{
    _status_geometry_pending = false;
    if (!empty_prompt)
        return;
    // Recorded before the card is resized, so the settle step can tell whether the pass itself
    // changed the viewport.
    _last_status_viewport_width = std::max(1, empty_prompt_host->viewport()->width());
    _sync_status_card_geometry();
    // Resizing the card can make a scroll bar appear or vanish and so change the viewport's width.
    // One follow-up is queued to look for that, and the flag keeps others from piling up.
    if (!_status_geometry_followup) {
        _status_geometry_followup = true;
        _status_geometry_settle_timer->start(0);
    }
}

void SemanticSearchDialog::_settle_status_card_geometry()
{
    _status_geometry_followup = false;
    if (!empty_prompt)
        return;
    // Calls the sync directly instead of scheduling a pass, so it queues no follow-up and two
    // alternating widths cannot keep the layout running.
    if (empty_prompt_host->viewport()->width() != _last_status_viewport_width)
        _sync_status_card_geometry();
}

void SemanticSearchDialog::_reflow_decision_actions(int card_width)
{
    const QMargins card_margins = empty_prompt_layout->contentsMargins();
    const QMargins row_margins = many_result_actions_layout->contentsMargins();
    const int inner = std::max(1, card_width - card_margins.left() - card_margins.right() - row_margins.left()
                                      - row_margins.right());
    // Three buttons have two gaps. Widths of 120, 130 and 140 with a spacing of 8 need 406 pixels:
    // they share a row in an inner width of 410 and are stacked at 400.
    int required = 2 * many_result_actions_layout->spacing();
    for (QPushButton* button : {show_first_results_button, show_all_results_button, customize_search_button})
        required += std::max(button->minimumSizeHint().width(), button->sizeHint().width());
    const QBoxLayout::Direction direction = required <= inner ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (many_result_actions_layout->direction() != direction) {
        many_result_actions_layout->setDirection(direction);
        many_result_actions_layout->invalidate();
    }
}

void SemanticSearchDialog::_sync_status_card_geometry()
{
    QWidget* viewport = empty_prompt_host->viewport();
    QMargins margins = empty_host_layout->contentsMargins();
    // A 600 pixel viewport with side margins of 24 leaves 552, which is capped at 520. A 200 pixel
    // viewport still gets a card of 240, so the minimum wins over fitting.
    const int available = std::max(CARD_MIN_WIDTH, viewport->width() - margins.left() - margins.right());
    const int card_width = std::min(CARD_MAX_WIDTH, available);
    _reflow_decision_actions(card_width);
    // The previous pass fixed the height. It is released first so that the old value does not bind
    // the card while its layout is measured again.
    empty_prompt->setMinimumHeight(0);
    empty_prompt->setMaximumHeight(QWIDGETSIZE_MAX);

    const QMargins card_margins = empty_prompt_layout->contentsMargins();
    const int text_width = std::max(1, card_width - card_margins.left() - card_margins.right());
    // Room is reserved for the tallest of the five waiting messages, so the card keeps its height
    // as they rotate.
    if (_view_state == SemanticViewState::SEARCHING && !_search_cancelling) {
        int tallest = 0;
        for (int i = 0; i < 5; ++i)
            tallest = std::max(tallest, wrapped_height(empty_prompt_body->font(), _search_wait_message(i), text_width));
        empty_prompt_body->setMinimumHeight(tallest);
    } else {
        empty_prompt_body->setMinimumHeight(0);
    }

    // Polishing applies the style's fonts and padding before anything is measured; updating the
    // geometry drops size hints cached from the earlier text.
    for (QWidget* widget : {static_cast<QWidget*>(empty_prompt), static_cast<QWidget*>(empty_prompt_heading),
                            static_cast<QWidget*>(empty_prompt_body), static_cast<QWidget*>(empty_prompt_metric),
                            many_result_actions}) {
        widget->style()->polish(widget);
        widget->updateGeometry();
    }
    empty_prompt_layout->invalidate();
    empty_prompt_layout->activate();
    many_result_actions_layout->activate();

    const int natural = std::max({CARD_MIN_HEIGHT, empty_prompt->heightForWidth(card_width),
                                  empty_prompt->minimumSizeHint().height()});
    empty_prompt->setFixedWidth(card_width);
    empty_prompt->setFixedHeight(natural);

    const int viewport_height = viewport->height();
    // The card fits by itself but not with its margins, so the margins give way to avoid
    // scrolling. With a viewport of 200, a card of 190 and margins of 24, the remainder of 10
    // becomes 5 above and 5 below.
    if (natural <= viewport_height && natural + margins.top() + margins.bottom() > viewport_height) {
        const int remainder = viewport_height - natural;
        const int top = std::min(margins.top(), remainder / 2);
        const int bottom = std::min(margins.bottom(), remainder - top);
        margins.setTop(top);
        margins.setBottom(bottom);
        empty_host_layout->setContentsMargins(margins);
    }
    const int canvas_height = natural + margins.top() + margins.bottom();
    empty_prompt_canvas->setMinimumHeight(canvas_height);
    // Lowering a minimum height does not shrink a widget by itself, so a canvas left tall by an
    // earlier pass is cut back here.
    if (canvas_height <= viewport_height && empty_prompt_canvas->height() > viewport_height)
        empty_prompt_canvas->resize(empty_prompt_canvas->width(), viewport_height);
    empty_prompt->updateGeometry();
    empty_prompt_canvas->updateGeometry();
    empty_prompt_host->updateGeometry();
}

// ---- Busy result area and clearing -----------------------------------------------------------------

void SemanticSearchDialog::_set_results_busy(bool busy)
{
    const bool changed = busy != _results_busy;
    _results_busy = busy;
    for (QWidget* widget : {result_container, static_cast<QWidget*>(filter_bar),
                            static_cast<QWidget*>(select_all_visible_check), many_result_actions})
        widget->setEnabled(!busy);
    const bool has_results = !_results.isEmpty();
    if (busy) {
        select_all_visible_check->hide();
        more_button->hide();
        refine_button->hide();
        export_menu_button->hide();
        // Rows already on screen keep their view state. Without rows the stored key chooses the
        // card, and INDEXING is used when there is no key.
        if (!has_results)
            _set_view_state(_result_status_key.isEmpty() ? SemanticViewState::INDEXING
                                                         : _view_state_for_status_key(_result_status_key));
        _sync_footer_layout(false);
    } else {
        select_all_visible_check->setVisible(has_results && _selection_mode);
        export_menu_button->setVisible(has_results);
        const bool more = _should_offer_more_results();
        more_button->setVisible(more);
        refine_button->hide();
        _update_refine_button_visibility();
        _sync_footer_layout(more);
        _update_export_actions();
    }
    // _sync_busy_controls calls this often with an unchanged value, and only a real change is
    // worth a full repaint.
    if (changed)
        _schedule_full_repaint();
}

// Passing no status keeps the stored key and its values. Passing one, even a blank one, replaces
// the label and drops the key, so the idle state chosen at the end cannot come from the old
// search.
void SemanticSearchDialog::_clear_result_cards(const std::optional<QString>& status)
{
    _results.clear();
    _broader_results.clear();
    _cards.clear();
    _card_proxies.clear();
    // A card may already have been destroyed, hence the pointer test. Hiding takes effect now,
    // while deleteLater waits for the event loop so that a card still handling an event is not
    // pulled away.
    for (const QPointer<SemanticResultCard>& card : std::as_const(_broader_cards)) {
        if (card) {
            card->hide();
            card->deleteLater();
        }
    }
    _broader_cards.clear();
    _result_model->set_selection_mode(false);
    _result_model->clear();
    // The toggles are reset with signals blocked, so their handlers do not treat the reset as a
    // user's click on lists that have just been emptied.
    select_all_visible_check->blockSignals(true);
    select_all_visible_check->setChecked(false);
    select_all_visible_check->blockSignals(false);
    selection_mode_action->blockSignals(true);
    selection_mode_action->setChecked(false);
    selection_mode_action->blockSignals(false);
    broader_toggle->blockSignals(true);
    broader_toggle->setChecked(false);
    broader_toggle->blockSignals(false);
    broader_cards_container->hide();
    broader_section->hide();
    _result_guidance_key = QStringLiteral("semantic_result_guidance");
    result_guidance->setText(i18n->t(_result_guidance_key));
    _selection_mode = false;
    for (QWidget* widget : {static_cast<QWidget*>(result_guidance), static_cast<QWidget*>(select_all_visible_check),
                            static_cast<QWidget*>(more_button), static_cast<QWidget*>(refine_button),
                            static_cast<QWidget*>(export_menu_button), many_result_actions, static_cast<QWidget*>(result_scroll),
                            result_container})
        widget->hide();
    _sync_footer_layout(false);
    if (status) {
        result_status->setText(*status);
        _result_status_key.clear();
        _result_status_values.clear();
    }
    // Must follow the clearing above, because the choice reads the result lists and the status
    // key.
    _set_idle_view_state();
    if (isVisible())
        _sync_tab_order();
}

// ---- Outcomes of the search thread -----------------------------------------------------------------

bool SemanticSearchDialog::_start_search_task(SemanticModelCode code, _PersistentSemanticSearchTask::Operation operation,
                                              _PersistentSemanticSearchTask::Preflight preflight)
{
    // A refused start changes nothing: the running search keeps its operation, its flags and its
    // status.
    if (_search_task->isRunning())
        return false;
    // This timer counts down to releasing the client that the new run may want to use.
    _search_idle_timer->stop();
    _search_task->configure(code, std::move(operation));
    _search_task->set_preflight(std::move(preflight));
    _search_cancelling = false;
    _search_progress_metric.clear();
    _search_wait_message_active = false;
    _search_wait_message_index = 0;
    // Raised before the task starts, so even a very quick answer finds it set. It outlasts the
    // thread and covers the gap until the outcome reaches this thread, which has_active_search and
    // closeEvent take into account.
    _search_completion_pending = true;
    _search_task->start();
    _set_result_status(QStringLiteral("searching"));
    // Comes after start() because it reads isRunning() to turn the search button into a cancel
    // button.
    _sync_busy_controls();
    return true;
}

void SemanticSearchDialog::_search_cancelled()
{
    // Lowered ahead of the close test, since closeEvent turns a close away for as long as it is
    // set.
    _search_completion_pending = false;
    if (_close_pending_flag)
        return;
    _search_progress_metric.clear();
    _search_cancelling = false;
    _search_wait_message_active = false;
    _search_wait_message_timer->stop();
    // Noted before the query is cleared, because it decides which path gives the window its
    // closing status.
    const bool refinement = !_pending_refinement_query.isEmpty();
    _pending_refinement_query.clear();
    if (refinement)
        _refinement_ended_without_result();
    else
        _set_result_status(QStringLiteral("semantic_search_cancelled"));
    _set_results_busy(false);
}

void SemanticSearchDialog::_search_failed(const QString& error)
{
    const QString message = text::strip(error);
    _search_completion_pending = false;
    if (_close_pending_flag)
        return;
    _search_progress_metric.clear();
    _search_cancelling = false;
    _search_wait_message_active = false;
    _search_wait_message_timer->stop();
    const bool refinement = !_pending_refinement_query.isEmpty();
    _pending_refinement_query.clear();
    if (refinement)
        _refinement_ended_without_result();
    _set_results_busy(false);

    // The error text doubles as a message key here. This outcome is shown as a search without
    // results, with no error box.
    if (message == QLatin1String("semantic_query_language_ambiguous")) {
        _set_result_status(QStringLiteral("semantic_no_relevant_results"));
        return;
    }
    // This failure is recognised by its wording, in any letter case, and shown as a busy component
    // instead of an error. The status key is dropped so that a later idle pass does not rebuild
    // the card from the ended search.
    if (text::casefold(message).contains(QStringLiteral("semantic component operation is already running"))) {
        _component_operation_active = true;
        _result_status_key.clear();
        _result_status_values.clear();
        _set_view_state(SemanticViewState::COMPONENT_BUSY);
        _sync_busy_controls();
        return;
    }
    // A failed refinement leaves the status to _refinement_ended_without_result, called above; the
    // error box appears in both cases.
    if (!refinement)
        _set_result_status(QStringLiteral("semantic_search_failed"));
    // Kept for last because the box runs its own event loop, and the flags, status and controls
    // should be settled by then.
    _show_error(message);
}

// Builds, an install, a waiting search and a running search are tested one after another, so a
// single call can stop more than one of them.
void SemanticSearchDialog::_cancel_active_operation()
{
    if (_scope_index_busy()) {
        const QList<qint64> candidates = _scope_candidate_ids();
        // One call cancels one build, the first live one in candidate order. The cancel uses the
        // model code from the snapshot, which need not be the selected one. The cancelling text
        // appears only if the coordinator accepts.
        std::optional<SemanticIndexProgressSnapshot> target;
        for (qint64 id : candidates) {
            const auto snapshot = index_coordinator->snapshot(id);
            if (snapshot
                && is_live(snapshot->state)) {
                target = snapshot;
                break;
            }
        }
        if (target && index_coordinator->cancel(target->project_id, target->model_code)) {
            task_status_label->setText(i18n->t(QStringLiteral("semantic_operation_cancelling")));
            task_status_label->show();
        }
    }
    if (_component_operation_active && _selected_install_cancellable()) {
        if (SemanticModelManagerDialog* shared = _shared_model_manager())
            shared->cancel_install(selected_code());
    }
    if (_pending_search) {
        // Cancelled while its check was still on its way: it never starts.
        _pending_search.reset();
        setProperty("search_checking", false);
        _set_result_status(QStringLiteral("semantic_search_cancelled"));
    }
    if (_search_task->isRunning()) {
        // The flags are set before the status, because the render it triggers reads them to drop
        // the waiting messages. cancel() is a request, so the cancelling card stays up until the
        // outcome arrives.
        _search_cancelling = true;
        _search_wait_message_active = false;
        _search_wait_message_timer->stop();
        _set_result_status(QStringLiteral("semantic_search_cancelling"));
        _search_task->cancel();
    } else if (_search_completion_pending && !_pending_search) {
        // The run has ended but its answer has not reached this thread yet: it is dropped when it
        // comes, as the run's own cancel would have dropped it.
        _search_cancelling = true;
        _search_wait_message_active = false;
        _search_wait_message_timer->stop();
        _set_result_status(QStringLiteral("semantic_search_cancelling"));
    }
    _sync_busy_controls();
}

void SemanticSearchDialog::_set_progress_metrics(qint64 current, qint64 total)
{
    total = std::max<qint64>(0, total);
    // A total of 0, or a negative one raised to 0, means the amount is unknown. Otherwise the
    // percentage is rounded: a ratio of 0.256 reads 26%.
    if (total > 0) {
        const auto [clamped, value, ratio] = _progress_bar_value(current, total);
        Q_UNUSED(clamped);
        progress->setRange(0, _PROGRESS_BAR_RESOLUTION);
        progress->setValue(value);
        progress_percent_label->setText(QStringLiteral("%1%").arg(static_cast<int>(std::lround(ratio * 100.0))));
        progress_percent_label->show();
        search_activity_label->set_progress(ratio);
    } else {
        // A range of 0 to 0 is how Qt shows a busy bar without a value.
        progress->setRange(0, 0);
        progress_percent_label->hide();
        search_activity_label->set_progress(std::nullopt);
    }
}

QString SemanticSearchDialog::_progress_stage_text(const QString& stage) const
{
    const QString key = QStringLiteral("semantic_progress_") + stage;
    const QString value = i18n->t(key);
    // Getting the key back is taken as a missing translation. The refine stage then has a text of
    // its own, and other unknown stages read as searching.
    if (value != key)
        return value;
    return i18n->t(stage == QLatin1String("refine") ? QStringLiteral("semantic_refine_within_results")
                                                    : QStringLiteral("searching"));
}

void SemanticSearchDialog::_handle_search_progress(const QString& stage, qint64 current, qint64 total,
                                                   const QString& detail)
{
    current = std::max<qint64>(0, current);
    total = std::max<qint64>(0, total);
    const QString stage_text = _progress_stage_text(stage);
    // The count is capped for display, so 12 of 10 reads 10/10; without a total it is left out.
    const QString count_text = total > 0 ? QStringLiteral("%1/%2").arg(std::min(current, total)).arg(total) : QString();
    QString detail_text = text::strip(detail);
    static const QString accepted = QStringLiteral("accepted=");
    if (detail_text.startsWith(accepted)) {
        // A detail of accepted=7 becomes the translated result count for 7, and a negative number
        // is shown as 0. If no number follows the prefix, the detail is shown unchanged.
        if (const std::optional<qint64> count = text::parse_int(detail_text.mid(accepted.size()))) {
            const QString pattern = i18n->t(QStringLiteral("semantic_result_count"));
            detail_text = text::format_named(pattern, {{QStringLiteral("count"), QString::number(std::max<qint64>(0, *count))}})
                              .value_or(pattern);
        }
    }
    QStringList parts;
    for (const QString& part : {stage_text, count_text, detail_text}) {
        if (!part.isEmpty())
            parts << part;
    }
    _search_progress_metric = parts.join(QStringLiteral(" - "));
    if (_refine_dialog && _refine_dialog->busy())
        _refine_dialog->set_progress(stage, current, total, detail);
    // The metric is stored in any state, so the next render of a search picks it up even if none
    // happens now.
    if (_view_state == SemanticViewState::SEARCHING)
        _render_status_presentation(_presentation_for_state(SemanticViewState::SEARCHING));
}

void SemanticSearchDialog::_handle_progress(const QString& stage, qint64 current, qint64 total, const QString& detail)
{
    // Updated before the render below, because the card for INDEXING takes its metric from the
    // percentage label.
    _set_progress_metrics(current, total);
    task_status_label->setText(text::strip(_progress_stage_text(stage) + QLatin1Char(' ') + detail));
    task_status_label->show();
    if (_view_state == SemanticViewState::SEARCHING || _view_state == SemanticViewState::INDEXING)
        _render_status_presentation(_presentation_for_state(_view_state));
    _schedule_config_geometry();
}

void SemanticSearchDialog::_search_task_finished()
{
    // During a close, the end of a run is the signal for the next step; the normal refresh of a
    // window about to go away is skipped.
    if (_close_pending_flag) {
        _continue_pending_close();
        return;
    }
    if (!_scope_index_busy())
        task_status_label->hide();
    // The countdown to releasing the client starts only when one is left after an ordinary run. A
    // run made to shut down is excluded.
    if (_search_task->has_client() && !_search_task->last_run_was_shutdown)
        _search_idle_timer->start();
    _set_results_busy(false);
    // Focus is set on the next turn of the event loop, after the present changes to the controls.
    // With the button as context, the call is dropped if the button is destroyed first.
    if (_decision_required && many_result_actions->isVisible())
        QTimer::singleShot(0, show_first_results_button, [this] { show_first_results_button->setFocus(); });
    _refresh_state();
    _sync_busy_controls();
}

// Releasing the client is itself a run of the search task, marked by prepare_shutdown() before the
// start. Nothing happens if a search is running or no client is held.
void SemanticSearchDialog::_release_idle_search_worker()
{
    if (_search_task->isRunning() || !_search_task->has_client())
        return;
    _search_task->prepare_shutdown();
    _search_task->start();
}

void SemanticSearchDialog::_sync_busy_controls()
{
    const bool S = _search_task->isRunning();
    const bool I = _scope_index_busy();
    const bool P = index_coordinator->is_busy(_project_id);
    const bool C = _component_operation_active;
    const bool A = _index_ready && _last_component_ready.value_or(false) && !S && (!I || _allow_search_during_task);
    const qsizetype L = text::length(text::strip(query_input->text()));
    for (QWidget* widget : {static_cast<QWidget*>(model_combo), static_cast<QWidget*>(scope_combo),
                            static_cast<QWidget*>(scope_edit_button), static_cast<QWidget*>(manage_button)})
        widget->setEnabled(!S);
    install_button->setEnabled(!I && !S && !C);
    disable_button->setEnabled(!I && !S && !C);
    enable_button->setEnabled(!S && !P);
    rebuild_button->setEnabled(!S && !P);
    if (I) {
        for (QWidget* widget : {install_button, enable_button, rebuild_button, disable_button, manage_button})
            widget->hide();
    }
    query_field->setEnabled(A);
    // During a run this button cancels, so it is enabled whatever A says.
    if (S) {
        search_button->setText(_semantic_text(*i18n, QStringLiteral("semantic_cancel_search"), QStringLiteral("cancel")));
        search_button->setEnabled(true);
    } else if (_pending_search) {
        // The click's check is on its way; the search starts from its answer.
        search_button->setText(i18n->t(QStringLiteral("checking")));
        search_button->setEnabled(false);
    } else {
        search_button->setText(i18n->t(QStringLiteral("semantic_search_button")));
        // The length is counted after stripping, so spaces alone do not enable the button; 2 and
        // 512 are both accepted.
        search_button->setEnabled(A && L >= 2 && L <= 512);
    }
    // An install of the selected model is cancelled from here too; a removal or another
    // process's lock shows the button, but disabled.
    cancel_task_button->setVisible(I || C);
    cancel_task_button->setEnabled(I || (C && _selected_install_cancellable()));
    // The label's own hidden flag is read. isVisible would be false while this frame is hidden,
    // and a status text alone could then never bring the frame back.
    operation_frame->setVisible(I || C || (!S && !task_status_label->isHidden()));
    _set_results_busy(S);
    _schedule_config_geometry();
}

// Each call moves the close one step on. A running task is waited for, since its finish calls this
// again; a client left behind gets a shutdown run; with neither, the window is closed for good.
void SemanticSearchDialog::_continue_pending_close()
{
    if (_search_task->isRunning())
        return;
    if (_search_task->has_client()) {
        _search_task->prepare_shutdown();
        _search_task->start();
        return;
    }
    // Posted, so that the close starts from the event loop and not inside the handler of the
    // finished task.
    QTimer::singleShot(0, this, &QWidget::close);
}

void SemanticSearchDialog::_show_error(const QString& error)
{
    // A modal box would hold up a close that is already under way.
    if (_close_pending_flag)
        return;
    std::unique_ptr<QMessageBox> box(_semantic_message_box(this, QMessageBox::Warning,
                                                           i18n->t(QStringLiteral("semantic_error_title")),
                                                           i18n->t(QStringLiteral("semantic_error_body")),
                                                           QMessageBox::Ok, QString(), error));
    box->exec();
}

// ---- Lifecycle -------------------------------------------------------------------------------------

bool SemanticSearchDialog::has_active_search() const
{
    // Covers the three stretches of a search: its check is still pending, its thread is running,
    // or its answer has not been handled yet.
    return _search_task->isRunning() || _search_completion_pending || _pending_search.has_value();
}

void SemanticSearchDialog::_stop_shutdown_timers()
{
    for (QTimer* timer : {_search_idle_timer, _component_state_timer, _search_animation_timer,
                          _search_wait_message_timer, _status_geometry_timer, _status_geometry_settle_timer})
        timer->stop();
    // The stopped timers can no longer run the handlers that clear these flags. Left set, they
    // would make every later scheduling call return early.
    _status_geometry_pending = false;
    _status_geometry_followup = false;
    // A window whose workers stopped no longer polls.
    _drop_poll_in_flight();
}

// Blocks the calling thread until the task stops or the time runs out. False means the thread was
// still running at the deadline, so its objects must not be destroyed yet.
bool SemanticSearchDialog::shutdown_workers(int timeout_ms)
{
    _stop_shutdown_timers();
    _drop_pending_search();
    _release_result_set_session();
    if (_search_task->isRunning())
        _search_task->cancel();
    // Both waits share this deadline: if stopping the search takes 700 of 1000 ms, the shutdown
    // run has 300 left. A negative timeout counts as 0.
    const QDeadlineTimer deadline(std::max(0, timeout_ms));
    _search_task->wait(deadline);
    // The client is released by a second run, which is possible only once the search itself has
    // ended.
    if (!_search_task->isRunning() && _search_task->has_client()) {
        _search_task->prepare_shutdown();
        _search_task->start();
        _search_task->wait(deadline);
    }
    return !_search_task->isRunning();
}

void SemanticSearchDialog::closeEvent(QCloseEvent* event)
{
    // The window only hides here. The search is not cancelled, and its outcome is still delivered
    // to the hidden window.
    if (_search_task->isRunning() || _search_completion_pending) {
        hide();
        event->ignore();
        return;
    }
    _stop_shutdown_timers();
    _drop_pending_search();
    if (_refine_dialog) {
        // A busy refinement window refuses to close; the search window's close ends its run.
        _refine_dialog->set_busy(false);
        _refine_dialog->close();
    }
    _release_result_set_session();
    if (_search_task->has_client()) {
        // The flag is raised before the shutdown run starts, so that its finish leads back into
        // the close. Disabling the window keeps the user from starting new work meanwhile.
        _close_pending_flag = true;
        setEnabled(false);
        _continue_pending_close();
        event->ignore();
        return;
    }
    // Reached only with no run, no outstanding answer and no client, either at once or on the
    // close that _continue_pending_close posts.
    SemanticSearchWindow::closeEvent(event);
}

} // namespace velmoran
