// The search window's responsive layout: where the panes go for the width, how much chrome the
// height leaves room for, and how button rows and status pills wrap for their translated texts.
#include "ui/components/semantic_search_dialog.h"

#include "core/i18n.h"
#include "ui/components/search_field.h"
#include "ui/responsive.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <climits>
#include <initializer_list>

namespace velmoran {

namespace {

// Modes are plain strings compared by value with what _responsive->mode() yields, so the spelling
// here must match the names that object uses.
const QString NARROW = QStringLiteral("narrow");
const QString MEDIUM = QStringLiteral("medium");
const QString WIDE = QStringLiteral("wide");

// The window's width less the workspace's side margins.
constexpr int WORKSPACE_INSET = 44;
// Below this workspace width the wide mode is left (its minimum less the hysteresis).
constexpr int _SEMANTIC_WIDE_WORKSPACE_EXIT = 896;
// Inclusive limit: a window 620 high can be compact, one 621 high cannot.
constexpr int COMPACT_HEIGHT = 620;
// Also inclusive, and it counts only while there is search feedback to show; see
// _feedback_comes_first().
constexpr int FEEDBACK_FIRST_HEIGHT = 700;
constexpr int WIDE_CONFIG_MIN_WIDTH = 304;
constexpr int WIDE_CONFIG_MAX_WIDTH = 336;
// The least width the model selector must get before the manage button may share its row.
constexpr int INLINE_SELECTOR_WIDTH = 160;
// Stands in for the width of the action row when the margins use up the whole viewport, as can
// happen before the first layout.
constexpr int UNMEASURED_WIDTH = 272;
constexpr int PILL_MIN_HEIGHT = 24;
constexpr int PILL_TEXT_HEIGHT_PAD = 6;
constexpr int PILL_TEXT_WIDTH_PAD = 20;
constexpr int PILL_MIN_WIDTH = 36;
// Spare pixels added to measured heights so that a frame line does not cut into the content.
constexpr int FRAME_GUARD = 2;

int workspace_width(const QWidget* window)
{
    // Clamped so that a window narrower than the inset gives 0. A window 940 wide gives 896, which
    // is exactly the wide exit.
    return std::max(0, window->width() - WORKSPACE_INSET);
}

void relayout(QLayout* layout)
{
    // Accepts null, so callers can pass a widget's layout() unchecked. invalidate() drops the
    // cached size hints and activate() lays out now instead of waiting for the posted layout
    // request; callers that measure right afterwards depend on this.
    if (!layout)
        return;
    layout->invalidate();
    layout->activate();
}

void repolish(QWidget* widget)
{
    // A style sheet does not re-evaluate its property selectors when a dynamic property changes.
    // Taking the style off and putting it on again makes it do so, and the size hint may change
    // with it.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->updateGeometry();
}

int wrapped_text_height(const QFont& font, const QString& text, int width)
{
    // The rectangle is practically unlimited in height, so only the width makes the text wrap.
    // Half of INT_MAX leaves headroom for the rectangle arithmetic, and a width of zero or less is
    // measured as 1.
    return QFontMetrics(font)
        .boundingRect(QRect(0, 0, std::max(1, width), INT_MAX / 2), Qt::TextWordWrap, text)
        .height();
}

int size_hint_width(const QWidget* widget)
{
    return std::max(widget->minimumSizeHint().width(), widget->sizeHint().width());
}

// Texts shown as tool tips come partly from outside (error details): never as rich text.
QString plain_tool_tip(const QString& text)
{
    return text.trimmed().isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

bool is_return(const QKeyEvent* key)
{
    // Key_Return is the main key, Key_Enter the one on the keypad; both must act alike.
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

} // namespace

QString SemanticSearchDialog::_layout_mode() const
{
    // Medium covers both a missing _responsive and one that has not settled on a mode yet, so
    // callers always get a usable name.
    const std::optional<QString> mode = _responsive ? _responsive->mode() : std::nullopt;
    return mode.value_or(MEDIUM);
}

// ---- Width and height ------------------------------------------------------------------------------

void SemanticSearchDialog::resizeEvent(QResizeEvent* event)
{
    // The base class handles the resize first, then everything that depends on the new size
    // follows. Without _responsive there is no width to report to and the rest is skipped.
    SemanticSearchWindow::resizeEvent(event);
    if (!_responsive)
        return;
    // The mode change, if any, arrives on the next turn of the event loop.
    _responsive->update_width(workspace_width(this));
    // Because a mode change arrives later, this can still be the mode from before the resize.
    // _apply_responsive_mode() then redoes the arrangement for the new one.
    const QString mode = _layout_mode();
    _reflow_beta_header(mode == NARROW);
    const bool compact = _uses_compact_height_layout();
    // Crossing the feedback-first height changes what the content pass shows as much as the
    // compact height does, so either one reruns it.
    if (_compact_height_state != compact || _feedback_first_state != _feedback_comes_first()) {
        // _update_responsive_content() records both states itself, so the next resize on the same
        // side of the limits skips this block.
        _compact_height_state = compact;
        _update_responsive_content();
        relayout(header_layout);
        relayout(layout());
    }
    if (mode == WIDE) {
        // The wide column is measured at once so that it does not jump for one frame.
        relayout(workspace_layout);
        // The timer and its flag go together: if the flag stayed set after the stop,
        // _schedule_config_geometry() would refuse every later request.
        _config_geometry_timer->stop();
        _config_geometry_pending = false;
        _sync_config_geometry();
    } else {
        // Outside wide mode the measuring may wait, so a burst of resize events ends in a single
        // pass.
        _schedule_config_geometry();
    }
    _schedule_status_card_geometry();
}

bool SemanticSearchDialog::_uses_compact_height_layout() const
{
    if (height() > COMPACT_HEIGHT)
        return false;
    // The wide layout scrolls its configuration column by itself. The width is read here, not
    // the mode, so a window just narrowed below the wide exit is compacted in the same resize.
    const bool stably_wide = _layout_mode() == WIDE && workspace_width(this) >= _SEMANTIC_WIDE_WORKSPACE_EXIT;
    // Example: at height 600 and window width 930 the workspace is 886, below 896, so the window
    // counts as compact even while the mode still reads wide.
    return !stably_wide;
}

bool SemanticSearchDialog::_has_search_feedback() const
{
    // A status key alone counts as feedback, even with both result lists empty.
    return !_results.isEmpty() || !_broader_results.isEmpty() || !_result_status_key.isEmpty();
}

bool SemanticSearchDialog::_feedback_comes_first() const
{
    // Example: at height 680 a window with results puts feedback first, since 680 is within 700,
    // while one without results does not, since 680 is above 620. In compact layout feedback comes
    // first even when there is none yet.
    return (_has_search_feedback() && height() <= FEEDBACK_FIRST_HEIGHT) || _uses_compact_height_layout();
}

void SemanticSearchDialog::_apply_responsive_mode(const QString& mode)
{
    // Rebuilds the workspace grid for the given mode: take the panes out, clear what the earlier
    // mode left behind, place them again, then run the content pass and measure. The methods
    // called from here that ask _layout_mode() read the mode from _responsive and not from this
    // argument, so the two must agree.
    const bool wide = mode == WIDE;
    _reflow_beta_header(mode == NARROW);
    workspace_layout->removeWidget(content_scroll);
    workspace_layout->removeWidget(right_panel);
    // Lifts the limits that wide mode puts on the column; otherwise it would stay at most 336
    // pixels wide above the results.
    content_scroll->setMinimumSize(0, 0);
    content_scroll->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    _reflow_config_panels(mode);
    _reflow_setup_controls(mode);
    // Stretch belongs to the grid's rows and columns and not to the widgets in them, so it
    // outlives removeWidget(). Left alone, column 1 would go on claiming width after leaving wide
    // mode.
    for (int index = 0; index < 2; ++index) {
        workspace_layout->setColumnStretch(index, 0);
        workspace_layout->setRowStretch(index, 0);
    }
    if (wide) {
        // The configuration column stays between 304 and 336 pixels; the results pane has the only
        // stretch and takes the rest.
        content_scroll->setMinimumWidth(WIDE_CONFIG_MIN_WIDTH);
        content_scroll->setMaximumWidth(WIDE_CONFIG_MAX_WIDTH);
        workspace_layout->addWidget(content_scroll, 0, 0);
        workspace_layout->addWidget(right_panel, 0, 1);
        workspace_layout->setColumnStretch(1, 1);
        workspace_layout->setRowStretch(0, 1);
    } else {
        // Stacked: configuration on top, results below with all the vertical stretch.
        workspace_layout->addWidget(content_scroll, 0, 0);
        workspace_layout->addWidget(right_panel, 1, 0);
        workspace_layout->setColumnStretch(0, 1);
        workspace_layout->setRowStretch(1, 1);
    }
    _reflow_search_controls();
    status_label->setWordWrap(wide);
    const QString card_mode = _result_card_layout_mode();
    // A QPointer turns null once its card is destroyed, so each entry is tested before use.
    for (const QPointer<SemanticResultCard>& card : std::as_const(_broader_cards))
        if (card)
            card->set_layout_mode(card_mode);
    for (const auto& proxy : std::as_const(_cards))
        proxy->set_layout_mode(card_mode);
    // isHidden() tells whether the button itself was hidden, whereas isVisible() would also be
    // false while the window is not shown yet.
    _sync_footer_layout(!more_button->isHidden());
    // The content pass sets margins and visibility, which the height is measured from, so it has
    // to come first. The layouts are then activated from the inner one to the outermost.
    _update_responsive_content();
    _update_config_height();
    relayout(config_layout);
    relayout(workspace_layout);
    relayout(layout());
    _schedule_status_card_geometry();
    _schedule_config_geometry();
}

void SemanticSearchDialog::_update_responsive_content()
{
    if (!_responsive)
        return;
    // Adapts texts, margins and visibility to height and mode without moving the panes. It can be
    // run again at any time, since each setting is derived afresh from the current state.
    const bool compact = _uses_compact_height_layout();
    // Remembered here, together with _feedback_first_state below, so that resizeEvent() can tell
    // when a height limit has been crossed.
    _compact_height_state = compact;
    const QString mode = _layout_mode();
    const bool narrow = mode == NARROW;
    const bool wide = mode == WIDE;
    const bool has_results = !_results.isEmpty();
    const bool has_feedback = _has_search_feedback();
    const bool feedback_first = _feedback_comes_first();
    _feedback_first_state = feedback_first;

    content_scroll->show();
    intro_frame->show();
    privacy_label->show();
    // The privacy text is shortened in a compact window but never hidden; the development note
    // gives way entirely.
    if (compact) {
        privacy_label->setText(i18n->t(QStringLiteral("semantic_compact_disclosure")));
        development_note->hide();
    } else {
        privacy_label->setText(i18n->t(QStringLiteral("semantic_privacy_help")));
        development_note->setText(i18n->t(QStringLiteral("semantic_development_note")));
        development_note->show();
    }

    header_layout->setContentsMargins(compact ? QMargins(18, 12, 18, 0) : QMargins(22, 18, 22, 0));
    header_layout->setSpacing(compact ? 6 : 10);
    intro_frame->layout()->setContentsMargins(compact ? QMargins(12, 6, 12, 6) : QMargins(14, 10, 14, 10));
    intro_frame->layout()->setSpacing(compact ? 2 : 4);
    workspace_layout->setContentsMargins(compact ? QMargins(18, 6, 18, 4) : QMargins(22, 12, 22, 10));
    footer_layout->setContentsMargins(compact ? QMargins(18, 0, 18, 8) : QMargins(22, 0, 22, 20));
    model_control_layout->setContentsMargins(compact ? QMargins(12, 6, 12, 6) : QMargins(16, 10, 16, 10));
    search_setup_frame->layout()->setContentsMargins(compact ? QMargins(12, 4, 12, 4) : QMargins(14, 8, 14, 8));

    // Narrow mode drops the help lines even in a tall window, and feedback-first drops them at any
    // width.
    const bool setup_help_visible = !feedback_first && !narrow;
    scope_help_label->setVisible(setup_help_visible);
    status_label->setVisible(setup_help_visible);

    // Kept in a member because _sync_config_geometry() repeats the arrangement of the action row
    // later and must choose the same variant.
    _model_actions_compact_inline = compact && has_feedback && (_index_ready || has_results);
    _reflow_model_actions(_model_actions_compact_inline);

    // The badges go only when the window is both low and narrow; either one alone leaves them in
    // place.
    status_badges->setVisible(!(compact && narrow));
    _sync_status_badge_layout();

    // The manage menu offers the details exactly when the model state has details to show.
    const bool details_visible =
        manage_details_action->isVisible() && _model_details_expanded && !feedback_first;
    model_description->setVisible(details_visible);
    status_details_label->setVisible(details_visible);
    details_button->hide();
    result_guidance->setVisible(has_results && !feedback_first);

    // Lifts any height limit on the prompt, so it can grow to fit its text within the margins set
    // next.
    empty_prompt->setMaximumHeight(QWIDGETSIZE_MAX);
    const int host_margin = compact ? 16 : 24;
    empty_host_layout->setContentsMargins(host_margin, host_margin, host_margin, host_margin);
    many_result_actions_layout->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _render_status_presentation(_presentation_for_state(_view_state));

    // Longer texts stay within reach as tool tips while feedback comes first. Otherwise the tips
    // are cleared, so none is left over from an earlier state.
    if (feedback_first) {
        title_label->setToolTip(plain_tool_tip(i18n->t(QStringLiteral("semantic_privacy_help"))));
        QStringList details;
        // Blank labels are skipped to avoid empty lines in the tip. If both are blank the joined
        // text is empty and plain_tool_tip() turns it into no tip at all.
        for (const QLabel* label : {model_description, status_details_label}) {
            if (!label->text().trimmed().isEmpty())
                details << label->text().trimmed();
        }
        status_label->setToolTip(plain_tool_tip(details.join(QLatin1Char('\n'))));
        result_status->setToolTip(plain_tool_tip(result_guidance->text()));
    } else {
        title_label->setToolTip(QString());
        status_label->setToolTip(QString());
        result_status->setToolTip(QString());
    }
    _update_model_combo_tooltip();
    _schedule_config_geometry();
}

// ---- Arrangements ----------------------------------------------------------------------------------

void SemanticSearchDialog::_reflow_config_panels(const QString& mode)
{
    // The cast is unchecked: compact_config_frame has to be built with a QVBoxLayout.
    auto* compact_layout = static_cast<QVBoxLayout*>(compact_config_frame->layout());
    // A panel may sit in either layout, depending on the earlier mode. removeWidget() does nothing
    // for a widget the layout does not hold, so both can be asked.
    for (QWidget* panel : {static_cast<QWidget*>(controls_frame), static_cast<QWidget*>(search_setup_frame)}) {
        config_layout->removeWidget(panel);
        compact_layout->removeWidget(panel);
    }
    config_layout->removeWidget(compact_config_frame);
    for (int index = 0; index < 3; ++index) {
        config_layout->setRowStretch(index, 0);
        config_layout->setColumnStretch(index, 0);
    }
    const bool embedded = mode != WIDE;
    for (QFrame* panel : {controls_frame, search_setup_frame}) {
        // The property is read in two places: by the style sheet, hence the repolish, and by
        // _update_config_height(), which adds a border allowance only for panels that are not
        // embedded.
        panel->setProperty("embedded", embedded);
        repolish(panel);
    }
    if (embedded) {
        // The style sheet draws the two panels as one card with a line between them.
        compact_layout->addWidget(controls_frame);
        compact_layout->addWidget(search_setup_frame);
        config_layout->addWidget(compact_config_frame, 0, 0);
        compact_config_frame->show();
    } else {
        // Adding the panels to config_layout also makes them children of that layout's own widget,
        // so they do not stay hidden along with the frame.
        compact_config_frame->hide();
        config_layout->addWidget(controls_frame, 0, 0);
        config_layout->addWidget(search_setup_frame, 1, 0);
    }
    config_layout->setColumnStretch(0, 1);
}

void SemanticSearchDialog::_reflow_setup_controls(const QString&)
{
    // All modes share this arrangement: the scope row on top, its help below, both across the full
    // width.
    auto* grid = static_cast<QGridLayout*>(search_setup_frame->layout());
    grid->removeWidget(scope_row_widget);
    grid->removeWidget(scope_help_label);
    grid->addWidget(scope_row_widget, 0, 0);
    grid->addWidget(scope_help_label, 1, 0);
    grid->setColumnStretch(0, 1);
}

void SemanticSearchDialog::_reflow_search_controls()
{
    // The query field takes the spare width and the button keeps its natural one, whatever the
    // mode.
    search_layout->removeWidget(query_field);
    search_layout->removeWidget(search_button);
    search_layout->addWidget(query_field, 0, 0);
    search_layout->addWidget(search_button, 0, 1);
    search_layout->setColumnStretch(0, 1);
    search_layout->setColumnStretch(1, 0);
    search_layout->setContentsMargins(14, 10, 14, 10);
    right_panel->layout()->setSpacing(8);
    query_frame->setMinimumHeight(58);
}

void SemanticSearchDialog::_reflow_model_actions(bool compact_inline, std::optional<int> viewport_width)
{
    // Arranges selector, primary buttons and manage button by measured width, since translated
    // labels differ in length. All six widgets leave the grid first, including disable_button,
    // which is not put back here.
    const std::array<QPushButton*, 3> primaries{install_button, enable_button, rebuild_button};
    for (QWidget* widget : {static_cast<QWidget*>(model_combo), static_cast<QWidget*>(install_button),
                            static_cast<QWidget*>(enable_button), static_cast<QWidget*>(rebuild_button),
                            static_cast<QWidget*>(manage_button), static_cast<QWidget*>(disable_button)})
        model_actions_layout->removeWidget(widget);
    // _sync_config_geometry() passes in the width it has just fixed the content to; other callers
    // have it read from the scroll area.
    const int viewport = std::max(1, viewport_width.value_or(content_scroll->viewport()->contentsRect().width()));
    const QMargins grid_margins = config_layout->contentsMargins();
    const QMargins panel_margins = model_control_layout->contentsMargins();
    // Example: with no grid margins and panel margins of 16 on each side, a viewport of 320 leaves
    // 288.
    int available = std::max(1, viewport - grid_margins.left() - grid_margins.right() - panel_margins.left()
                                    - panel_margins.right());
    // 1 is the clamp's floor and means that the margins left nothing. Measuring against it would
    // stack every button, so a plausible width is assumed instead.
    if (available == 1)
        available = UNMEASURED_WIDTH;
    const int spacing = model_actions_layout->horizontalSpacing();
    const int manage_width = size_hint_width(manage_button);
    const auto stretch = [this](int first, int second) {
        model_actions_layout->setColumnStretch(0, first);
        model_actions_layout->setColumnStretch(1, second);
    };

    if (compact_inline) {
        // The primary buttons are hidden here, and the other branch puts them back in the grid
        // without showing them. Showing them again is up to the code that decides which action
        // applies.
        for (QPushButton* button : primaries)
            button->hide();
        // Example: with spacing 8 and a manage button 90 wide, 160 + 8 + 90 = 258 fits into 272
        // and shares the row; with 250 available the button moves below.
        if (INLINE_SELECTOR_WIDTH + spacing + manage_width <= available) {
            model_actions_layout->addWidget(model_combo, 0, 0);
            model_actions_layout->addWidget(manage_button, 0, 1);
            stretch(1, 0);
        } else {
            model_actions_layout->addWidget(model_combo, 0, 0, 1, 2);
            model_actions_layout->addWidget(manage_button, 1, 0, 1, 2);
            stretch(1, 1);
        }
        return;
    }

    model_actions_layout->addWidget(model_combo, 0, 0, 1, 2);
    bool any_visible = false;
    int primary_width = 0;
    for (QPushButton* button : primaries) {
        // isHidden() is asked because isVisible() would be false for every button while the window
        // is not on screen, and no width would be counted.
        if (!button->isHidden()) {
            any_visible = true;
            primary_width = std::max(primary_width, size_hint_width(button));
        }
    }
    // With none showing, the widest of the three counts, so the arrangement still fits whichever
    // one appears later.
    if (!any_visible) {
        for (QPushButton* button : primaries)
            primary_width = std::max(primary_width, size_hint_width(button));
    }
    // The primary buttons share one cell, so the widest one decides for all. Example: 150 + 8 +
    // 120 = 278 exceeds 272, and the manage button gets a row of its own; at 288 both stand side
    // by side.
    if (primary_width + spacing + manage_width > available) {
        for (QPushButton* button : primaries)
            model_actions_layout->addWidget(button, 1, 0, 1, 2);
        model_actions_layout->addWidget(manage_button, 2, 0, 1, 2);
        stretch(1, 1);
    } else {
        for (QPushButton* button : primaries)
            model_actions_layout->addWidget(button, 1, 0);
        model_actions_layout->addWidget(manage_button, 1, 1);
        stretch(1, 0);
    }
}

void SemanticSearchDialog::_sync_status_badge_layout()
{
    // The badges may not exist yet when an early pass comes through here.
    if (!component_state_badge || !index_state_badge)
        return;
    auto* row = static_cast<QBoxLayout*>(status_badges->layout());
    const QMargins panel_margins = model_control_layout->contentsMargins();
    const int available =
        std::max(1, controls_frame->contentsRect().width() - panel_margins.left() - panel_margins.right());
    const auto natural_width = [](const QLabel* pill) {
        // Width of the pill on one line, padding included. A text 80 wide gives 100, a text 10
        // wide gives the minimum of 36.
        return std::max(PILL_MIN_WIDTH, QFontMetrics(pill->font()).horizontalAdvance(pill->text()) + PILL_TEXT_WIDTH_PAD);
    };
    const int spacing = row->spacing();
    // Example: pills of 130 and 120 with spacing 8 need 258, so an available width of 250 stacks
    // them. Narrow mode stacks them even if they would fit.
    const bool stacked = _layout_mode() == NARROW
                         || natural_width(component_state_badge) + natural_width(index_state_badge) + spacing > available;
    int heights[2] = {PILL_MIN_HEIGHT, PILL_MIN_HEIGHT};
    int index = 0;
    for (QLabel* pill : {component_state_badge, index_state_badge}) {
        // QLabel re-lays its parent out even when the wrapping does not change; the layout
        // request that follows would schedule this pass again, for ever.
        if (pill->wordWrap() != stacked)
            pill->setWordWrap(stacked);
        pill->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Only stacked pills wrap, so only they are measured. A text 32 high gives a pill of 38;
        // one 14 high gives 20 and is raised to 24.
        if (stacked)
            heights[index] = std::max(PILL_MIN_HEIGHT, wrapped_text_height(pill->font(), pill->text(),
                                                                           available - PILL_TEXT_WIDTH_PAD)
                                                           + PILL_TEXT_HEIGHT_PAD);
        pill->setFixedHeight(heights[index]);
        ++index;
    }
    row->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // Stacked heights of 38 and 24 with spacing 6 make 68; side by side the taller pill decides.
    // The fixed height below makes the column's measurement count exactly this.
    const int row_height = stacked ? heights[0] + heights[1] + spacing : std::max(heights[0], heights[1]);
    status_badges->setFixedHeight(std::max(PILL_MIN_HEIGHT, row_height));
}

QString SemanticSearchDialog::_result_card_layout_mode() const
{
    // The cards call the middle arrangement "standard", so medium is translated and the other two
    // names pass through.
    const QString mode = _layout_mode();
    if (mode == WIDE)
        return WIDE;
    if (mode == NARROW)
        return NARROW;
    return QStringLiteral("standard");
}

// ---- Measuring the configuration column ------------------------------------------------------------

void SemanticSearchDialog::_schedule_config_geometry()
{
    // Requests made while one is pending are folded into it. The flag has to be cleared wherever
    // the timer fires or is stopped, or no further pass would be scheduled.
    if (_config_geometry_pending || !_config_geometry_timer)
        return;
    _config_geometry_pending = true;
    _config_geometry_timer->start();
}

void SemanticSearchDialog::_apply_scheduled_config_geometry()
{
    // Cleared before measuring, so that a change caused by the pass itself can ask for another
    // one.
    _config_geometry_pending = false;
    if (!content_scroll)
        return;
    _last_config_viewport_width = content_scroll->viewport()->width();
    _sync_config_geometry();
    // A settle pass is already due. It then compares with the width recorded before this pass and
    // so notices if this pass changed it.
    if (_config_geometry_followup)
        return;
    // Filling the column can bring its scroll bar and so change the width once more.
    _config_geometry_followup = true;
    _last_config_viewport_width = content_scroll->viewport()->width();
    _config_geometry_settle_timer->start();
}

void SemanticSearchDialog::_settle_config_geometry()
{
    // Cleared first, so that the next scheduled pass can start the settle timer again.
    _config_geometry_followup = false;
    if (!content_scroll)
        return;
    const int width = content_scroll->viewport()->width();
    // An unchanged width means the measurements still hold. If it differs, the column is measured
    // once more, and this method starts no timer itself, so the check does not repeat on its own.
    if (width == _last_config_viewport_width)
        return;
    _last_config_viewport_width = width;
    _sync_config_geometry();
}

void SemanticSearchDialog::_sync_config_geometry()
{
    if (!content_scroll || !content_widget)
        return;
    // The whole measuring pass for the column, in a fixed order: set the width, refresh styles and
    // hints, arrange the buttons, size the badges, and take the height last, since it depends on
    // all of these.
    const int viewport_width = std::max(1, content_scroll->viewport()->contentsRect().width());
    // A fixed width lets the column scroll only vertically.
    content_widget->setFixedWidth(viewport_width);
    for (QWidget* widget : {static_cast<QWidget*>(content_widget), static_cast<QWidget*>(compact_config_frame),
                            static_cast<QWidget*>(controls_frame), static_cast<QWidget*>(search_setup_frame)}) {
        // Polishing applies the style sheet's fonts and padding, without which the size hints read
        // below could be out of date.
        widget->style()->polish(widget);
        widget->updateGeometry();
    }
    const std::initializer_list<QLayout*> layouts{config_layout, compact_config_frame->layout(), model_control_layout,
                                                  model_actions_layout, search_setup_frame->layout()};
    for (QLayout* each : layouts)
        relayout(each);
    _reflow_model_actions(_model_actions_compact_inline, viewport_width);
    // Moving the buttons invalidated these layouts. They have to be settled again before the
    // badges read the width of controls_frame.
    for (QLayout* each : layouts)
        each->activate();
    _sync_status_badge_layout();
    _update_config_height();
    // The new minimum heights of the panels are applied now, not on a later layout request.
    for (QLayout* each : layouts)
        each->activate();
    content_widget->updateGeometry();
}

void SemanticSearchDialog::_update_config_height()
{
    if (!content_widget || !_responsive)
        return;
    const bool wide = _layout_mode() == WIDE;
    auto* compact_layout = compact_config_frame->layout();
    // Undoes the minimum height set by the previous pass. natural_height() reads minimumHeight(),
    // so without the reset a panel could grow but never shrink.
    for (QFrame* panel : {controls_frame, search_setup_frame}) {
        panel->setMinimumHeight(0);
        panel->setMaximumHeight(QWIDGETSIZE_MAX);
        panel->style()->polish(panel);
        relayout(panel->layout());
    }
    relayout(config_layout);
    relayout(compact_layout);

    // Takes the largest of all the hints, because a single one can fall short when labels wrap.
    // Height-for-width is asked at the panel's present width, so that must be settled beforehand.
    // Qt reports -1 where a hint does not apply, which the maximum ignores.
    const auto natural_height = [](QFrame* panel) {
        const int width = panel->contentsRect().width();
        int height = -1;
        for (int value : {panel->minimumSizeHint().height(), panel->sizeHint().height(), panel->minimumHeight()})
            height = std::max(height, value);
        if (QLayout* own = panel->layout()) {
            height = std::max({height, own->totalHeightForWidth(width), own->heightForWidth(width),
                               own->totalMinimumSize().height(), own->totalSizeHint().height()});
        }
        if (height < 0)
            height = 1;
        // Example: a frame width of 2 adds 4, and a frame width of 0 still adds 2. Embedded panels
        // are part of a shared card and get no allowance of their own.
        if (!panel->property("embedded").toBool())
            height += std::max(2 * panel->frameWidth(), FRAME_GUARD);
        return std::max(1, height);
    };
    int total = 0;
    for (QFrame* panel : {controls_frame, search_setup_frame}) {
        const int height = natural_height(panel);
        panel->setMinimumHeight(height);
        total += height;
    }
    const QMargins card_margins = compact_layout->contentsMargins();
    const QMargins grid_margins = config_layout->contentsMargins();
    // There is one gap between the two panels, and it belongs to whichever layout holds them in
    // this mode.
    total += wide ? config_layout->verticalSpacing() : compact_layout->spacing();
    total += card_margins.top() + card_margins.bottom() + grid_margins.top() + grid_margins.bottom();
    if (!wide)
        total += FRAME_GUARD;
    // Equal minimum and maximum fix the height, so a scroll area that is too low scrolls instead
    // of squeezing the panels. Example: panels of 180 and 90 without gaps or margins give 270, or
    // 272 when stacked.
    content_widget->setMinimumHeight(total);
    content_widget->setMaximumHeight(total);
    if (wide) {
        // A short window scrolls the column; the results pane keeps the rest of the width.
        content_scroll->setMaximumHeight(QWIDGETSIZE_MAX);
        content_scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    } else {
        // The results pane below takes whatever height the column does not need.
        content_scroll->setMaximumHeight(total);
        content_scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
}

// ---- Keys and watched widgets ----------------------------------------------------------------------

bool SemanticSearchDialog::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == query_input) {
        if (type == QEvent::FocusIn || type == QEvent::FocusOut)
            _schedule_full_repaint();
        if (type == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (is_return(key)) {
                // Holding the key down starts one search only. Repeats are still consumed, so
                // neither they nor the first press reach the line edit.
                if (!key->isAutoRepeat())
                    _search();
                return true;
            }
        }
    }
    // Showing the progress bar marks the results as busy. Hiding it ends that only when no search
    // is running, so a search still under way keeps the mark.
    if (watched == progress && (type == QEvent::Show || type == QEvent::Hide)) {
        if (type == QEvent::Show)
            _set_results_busy(true);
        else if (!_search_task->isRunning())
            _set_results_busy(false);
        _schedule_status_card_geometry();
    }
    const bool reshaping = type == QEvent::Show || type == QEvent::Hide || type == QEvent::LayoutRequest
                           || type == QEvent::FontChange || type == QEvent::StyleChange;
    // These widgets change the column's height when they appear, disappear or get a new font or
    // text layout. The pass is only scheduled, never run from inside the event, and the event
    // still goes on to the base class.
    if (reshaping) {
        const std::array<const QObject*, 10> watched_config{
            operation_frame,   task_status_label, progress,      progress_percent_label, cancel_task_button,
            model_description, status_label,      status_badges, actual_model_label,     status_details_label};
        if (std::find(watched_config.begin(), watched_config.end(), watched) != watched_config.end())
            _schedule_config_geometry();
    }
    return SemanticSearchWindow::eventFilter(watched, event);
}

void SemanticSearchDialog::keyPressEvent(QKeyEvent* event)
{
    // Every other key, Escape among them, keeps the base window's behaviour.
    if (!is_return(event)) {
        SemanticSearchWindow::keyPressEvent(event);
        return;
    }
    // Return never presses a default button nor closes the window.
    if (!event->isAutoRepeat() && query_input && query_input->hasFocus())
        _search();
    event->accept();
}

// ---- Repaint and palette ---------------------------------------------------------------------------

void SemanticSearchDialog::_schedule_full_repaint()
{
    // Several requests in one turn of the event loop lead to a single update. Passing this as the
    // timer's context drops the call if the window is destroyed first.
    if (_surface_update_pending)
        return;
    _surface_update_pending = true;
    QTimer::singleShot(0, this, &SemanticSearchDialog::_update_semantic_surfaces);
}

void SemanticSearchDialog::_update_semantic_surfaces()
{
    // Cleared before the visibility test; otherwise a request that fires while the window is
    // hidden would block all later ones.
    _surface_update_pending = false;
    if (!isVisible())
        return;
    for (QWidget* surface : _semantic_paint_surfaces())
        surface->update();
}

void SemanticSearchDialog::_repaint_semantic_surfaces()
{
    // Never a synchronous repaint: the next event-loop turn paints once.
    _schedule_full_repaint();
}

QList<QWidget*> SemanticSearchDialog::_semantic_paint_surfaces() const
{
    // The const_cast is needed because the list hands out widgets to be updated, while this method
    // only collects them.
    QList<QWidget*> surfaces{const_cast<SemanticSearchDialog*>(this)};
    if (content_scroll)
        surfaces << content_scroll->viewport();
    for (QWidget* widget : {static_cast<QWidget*>(content_widget), right_panel})
        if (widget)
            surfaces << widget;
    // The cast yields null for a missing widget as well as for one that is no scroll area, so one
    // test covers both.
    if (auto* list = qobject_cast<QAbstractScrollArea*>(result_scroll))
        surfaces << list->viewport();
    if (result_container)
        surfaces << result_container;
    return surfaces;
}

void SemanticSearchDialog::_sync_result_view_palette()
{
    auto* list = qobject_cast<QAbstractScrollArea*>(result_scroll);
    if (!list || !result_container)
        return;
    // The painted cards sit on the pane's own surface.
    const QColor surface = result_container->palette().color(QPalette::Window);
    // The list and its viewport each have a palette of their own. Each is copied and changed in
    // two roles only, so the remaining colours stay as they were.
    for (QWidget* widget : {static_cast<QWidget*>(list), list->viewport()}) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Base, surface);
        palette.setColor(QPalette::AlternateBase, surface);
        widget->setPalette(palette);
    }
    list->viewport()->setAutoFillBackground(true);
}

// ---- Settling after show ---------------------------------------------------------------------------

void SemanticSearchDialog::_settle_visible_layout()
{
    if (!isVisible())
        return;
    // Does at once what the timers would do later. Each timer is stopped and its flag cleared as a
    // pair, so that scheduling keeps working afterwards.
    _config_geometry_timer->stop();
    _config_geometry_pending = false;
    _sync_config_geometry();
    _sync_tab_order();
    // From the outside in: the window's layout hands out the space, then footer and workspace
    // divide theirs, before the status card is measured.
    relayout(layout());
    relayout(footer_layout);
    relayout(workspace_layout);
    _status_geometry_timer->stop();
    _status_geometry_pending = false;
    _sync_status_card_geometry();
    relayout(empty_host_layout);
    relayout(right_panel->layout());
    // The synchronous pass measured labels that the activations above have only now given their
    // widths; one more pass after this turn settles the card on them.
    _schedule_status_card_geometry();
    _schedule_full_repaint();
}

} // namespace velmoran
