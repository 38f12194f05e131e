/*
 * Shows a short sequence of screens in a centred card, with Next and Skip leading to one
 * `finished` signal. The widgets are built once; after that the stack's current index is the only
 * record of progress, and its change signal drives the dots, button texts, card size and text
 * fitting. Card sizing and text fitting are mostly put off to zero-delay timers, so that a burst
 * of resize events ends in one pass over settled geometry. Flags keep those passes from being
 * queued twice or from starting each other while one is running.
 */
#include "ui/pages/onboarding_page.h"

#include "core/i18n.h"
#include "ui/components/text_fit.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace velmoran {

namespace {

constexpr int SKIP_EDGE = 24;
constexpr int NEXT_HEIGHT = 44;
constexpr int TITLE_MIN_FONT_PX = 17;
constexpr int COMPACT_TITLE_MIN_FONT_PX = 15;
constexpr double DESCRIPTION_MIN_FONT_PX = 9.0;
// Counted from zero like the stack's index, so the third screen is 2.
constexpr int SCREEN_3 = 2;

// Style sheet rules that select on a dynamic property are matched when a widget is polished, so a
// changed property shows only after this round trip.
void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

// --- Next button frame -------------------------------------------------------------------------------

OnboardingButtonFrame::OnboardingButtonFrame(QPushButton* button, QWidget* parent)
    : QFrame(parent)
    , _button(button)
{
    setObjectName(QStringLiteral("onboardingButtonFrame"));
    setProperty("focusVisible", false);
    setProperty("disableMicroAnimation", true);
    auto* layout = new QHBoxLayout(this);
    // The ring is painted by the frame, underneath its child button, so it can be seen only in
    // this margin. A 240 × 44 button gives a 250 × 54 frame: 2 px of ring, then a 3 px gap on each
    // side.
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);
    button->setParent(this);
    layout->addWidget(button);
    // Focus and mouse events go to the button, not to the frame, so the frame has to watch them
    // from outside.
    button->installEventFilter(this);
}

bool OnboardingButtonFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _button) {
        switch (event->type()) {
        case QEvent::FocusIn: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // A focus gained by mouse or from code has another reason and turns the ring off.
            _set_ring_visible(reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
                              || reason == Qt::ShortcutFocusReason);
            break;
        }
        case QEvent::FocusOut:
        // A press on a button that already has the focus brings no new FocusIn, so a ring left
        // from Tab has to be taken down here.
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            _set_ring_visible(false);
            break;
        default:
            break;
        }
    }
    // Passing the event on keeps the button working: the filter only observes and does not consume
    // the click.
    return QFrame::eventFilter(watched, event);
}

void OnboardingButtonFrame::_set_ring_visible(bool visible)
{
    // The field steers the painting and the property the style sheet; the work is skipped only
    // when both already agree with the request.
    if (_ring_visible == visible && property("focusVisible").toBool() == visible)
        return;
    _ring_visible = visible;
    setProperty("focusVisible", visible);
    repolish(this);
    repaint();
}

void OnboardingButtonFrame::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (!_ring_visible)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x4F, 0x46, 0xE5), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // A 2 px pen reaches 1 px to either side of its path, so the path is moved in by 1 px to keep
    // the whole stroke inside the frame.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 15, 15);
}

// --- Page --------------------------------------------------------------------------------------------

OnboardingPage::OnboardingPage(QWidget* parent, I18n* i18n)
    : QWidget(parent)
    , _i18n(i18n ? i18n : &I18n::instance())
{
    setObjectName(QStringLiteral("onboardingPage"));
    // A QWidget subclass does not paint its style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumSize(760, 540);
    // Must come first: the translation and sizing calls below use the labels, dots and buttons it
    // creates.
    _build();
    connect(_i18n, &I18n::language_changed, this, &OnboardingPage::retranslate_ui);
    retranslate_ui();
    _update_card_sizes();
}

void OnboardingPage::_build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 0, 20, 16);
    outer->setSpacing(0);
    // Equal stretches on opposite sides, here and in the row, keep the fixed-size card in the
    // middle of the page.
    outer->addStretch(1);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);

    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("onboardingCard"));
    _card_layout = new QVBoxLayout(_card);
    _card_layout->setContentsMargins(40, 48, 40, 48);
    _card_layout->setSpacing(0);

    _stack = new QStackedWidget(_card);
    const OnboardingIllustration::Kind kinds[SCREEN_COUNT] = {
        OnboardingIllustration::Kind::Workspace, OnboardingIllustration::Kind::Pdf,
        OnboardingIllustration::Kind::Citation, OnboardingIllustration::Kind::Start};
    for (int i = 0; i < SCREEN_COUNT; ++i) {
        auto* screen = new QWidget(_stack);
        screen->setObjectName(QStringLiteral("onboardingScreen"));
        screen->setAttribute(Qt::WA_StyledBackground, true);
        auto* layout = new QVBoxLayout(screen);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(new OnboardingIllustrationZone(new OnboardingIllustration(kinds[i]), screen), 0,
                          Qt::AlignHCenter);
        layout->addSpacing(24);
        // The title sits in a holder of fixed height (two lines at its styled size, set at its
        // first fit): sized by its own text, the room would follow whatever the last fit chose
        // and a fit could never grow back.
        auto* title_holder = new QWidget(screen);
        auto* holder_layout = new QVBoxLayout(title_holder);
        holder_layout->setContentsMargins(0, 0, 0, 0);
        auto* title = new QLabel(title_holder);
        title->setObjectName(QStringLiteral("onboardingTitle"));
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        title->setAlignment(Qt::AlignCenter);
        // Ignored makes the label take the holder's height whatever its text needs, which is what
        // lets an overflow be measured.
        title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
        // This title also has the lower font limit in _fit_title: 15 px, against 17 px for the
        // others.
        if (i == 0)
            title->setProperty("variant", QStringLiteral("compact"));
        // Screen 3's title is held to 280 px in the middle (the card's inner width never falls
        // below that).
        if (i == SCREEN_3) {
            title->setFixedWidth(280);
            holder_layout->addWidget(title, 0, Qt::AlignHCenter);
        } else {
            holder_layout->addWidget(title);
        }
        layout->addWidget(title_holder);
        layout->addSpacing(12);
        auto* description = new QLabel(screen);
        description->setObjectName(QStringLiteral("onboardingDescription"));
        description->setTextFormat(Qt::PlainText);
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // A starting value; _update_card_sizes replaces it with the card's inner width.
        description->setFixedWidth(320);
        // With the height ignored and a stretch of 1, the description gets the room left over by
        // the picture and the title, not the room its text asks for.
        description->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
        layout->addWidget(description, 1, Qt::AlignHCenter);
        title->installEventFilter(this);
        description->installEventFilter(this);
        // Both lists are filled in stack order, so a stack index is also the index of its labels.
        _titles << title;
        _descriptions << description;
        _stack->addWidget(screen);
    }
    _card_layout->addWidget(_stack, 1);
    _card_layout->addSpacing(24);

    auto* dots_row = new QHBoxLayout();
    dots_row->setContentsMargins(0, 0, 0, 0);
    dots_row->setSpacing(6);
    dots_row->addStretch(1);
    for (int i = 0; i < SCREEN_COUNT; ++i) {
        auto* dot = new QFrame(_card);
        dot->setObjectName(QStringLiteral("dotIndicator"));
        dot->setProperty("active", false);
        dot->setFixedSize(8, 8);
        dots_row->addWidget(dot);
        _dots << dot;
    }
    dots_row->addStretch(1);
    _card_layout->addLayout(dots_row);
    _card_layout->addSpacing(28);

    _next = new QPushButton(_card);
    _next->setObjectName(QStringLiteral("nextButton"));
    _next->setProperty("disableMicroAnimation", true);
    _next->setCursor(Qt::PointingHandCursor);
    _next->setFixedSize(240, NEXT_HEIGHT);
    // The frame takes over as the button's parent, so layouts and alignment deal with the frame
    // from here on.
    _button_frame = new OnboardingButtonFrame(_next, _card);
    _card_layout->addWidget(_button_frame, 0, Qt::AlignHCenter);
    connect(_next, &QPushButton::clicked, this, &OnboardingPage::_go_next);

    row->addWidget(_card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);

    // Outside every layout, above everything else.
    _skip = new QPushButton(this);
    _skip->setObjectName(QStringLiteral("skipButton"));
    _skip->setCursor(Qt::PointingHandCursor);
    _skip->setMinimumSize(64, 36);
    connect(_skip, &QPushButton::clicked, this, &OnboardingPage::finished);
    // Connected last: adding the first screen already changes the current index, and the handler
    // needs the dots and buttons to exist.
    connect(_stack, &QStackedWidget::currentChanged, this, &OnboardingPage::_on_screen_changed);
}

int OnboardingPage::current_index() const
{
    return _stack->currentIndex();
}

// Screen texts are numbered from 1, so index 0 reads `onboarding_1_title`. Every screen gets its
// new text and a first fit here, while the fits scheduled at the end treat just the current one;
// the others are fitted again when they come up.
void OnboardingPage::retranslate_ui()
{
    _skip->setText(_i18n->t(QStringLiteral("skip")));
    _skip->setAccessibleName(_i18n->t(QStringLiteral("skip_onboarding")));
    for (int i = 0; i < SCREEN_COUNT; ++i) {
        _titles[i]->setText(_i18n->t(QStringLiteral("onboarding_%1_title").arg(i + 1)));
        _descriptions[i]->setText(_i18n->t(QStringLiteral("onboarding_%1_description").arg(i + 1)));
        _fit_title(i);
        _fit_description(i);
    }
    _refresh_navigation();
    _place_skip_button();
    _schedule_text_fits_now_and_later();
}

void OnboardingPage::_go_next()
{
    const int index = _stack->currentIndex();
    // With four screens the last index is 3: a click there reports the end and leaves the stack
    // where it is.
    if (index >= SCREEN_COUNT - 1) {
        Q_EMIT finished();
        return;
    }
    _stack->setCurrentIndex(index + 1);
}

void OnboardingPage::_on_screen_changed()
{
    // Texts and visibility are brought up to date before the geometry, and the fits come last
    // because they depend on both.
    _refresh_navigation();
    _update_card_sizes();
    _place_skip_button();
    repaint();
    _card->repaint();
    _schedule_text_fits_now_and_later();
}

void OnboardingPage::_refresh_navigation()
{
    const int index = _stack->currentIndex();
    const bool last = index == SCREEN_COUNT - 1;
    _next->setText(_i18n->t(last ? QStringLiteral("lets_start") : QStringLiteral("next")));
    _next->setAccessibleName(
        _i18n->t(last ? QStringLiteral("complete_onboarding_start_application") : QStringLiteral("next_onboarding_step")));
    _next->setFixedHeight(NEXT_HEIGHT);
    // On the last screen Next itself emits `finished`, so Skip would do the same thing.
    _skip->setVisible(!last);
    for (int i = 0; i < _dots.size(); ++i) {
        const bool active = i == index;
        _dots[i]->setProperty("active", active);
        // The current dot is stretched to a 24 px bar; the row's side stretches keep the group
        // centred.
        _dots[i]->setFixedSize(active ? 24 : 8, 8);
        repolish(_dots[i]);
    }
}

void OnboardingPage::_place_skip_button()
{
    _skip->adjustSize();
    _skip->resize(std::max(64, _skip->width()), std::max(36, _skip->height()));
    // Keeps 24 px to the right edge: on a 760 px wide page a 64 px button goes to x = 672. A
    // longer translation moves it left, but not past 24.
    _skip->move(std::max(SKIP_EDGE, width() - _skip->width() - SKIP_EDGE), SKIP_EDGE);
    // The card is a sibling widget and could otherwise lie over the button.
    _skip->raise();
}

void OnboardingPage::_update_card_sizes()
{
    // Clearing the flag here also cancels a queued update, whose timer then finds nothing left to
    // do.
    _card_size_update_scheduled = false;
    const int available_width = std::max(320, width() - 120);
    const int available_height = std::max(360, height() - 120);
    // A page of 760 × 540 gives 640 - 220 = 420 for the width, and 420 - 170 = 250 for the height,
    // which is lifted to the minimum of 392. The full 480 × 472 card needs a page of at least 820
    // × 762.
    const int card_width = std::min(DEFAULT_CARD_WIDTH, std::max(MIN_CARD_WIDTH, available_width - 220));
    const int card_height = std::min(DEFAULT_CARD_HEIGHT, std::max(MIN_CARD_HEIGHT, available_height - 170));
    _card->setFixedSize(card_width, card_height);

    // Margins shrink in steps with the card to save room for the text. A 420 px card has 32 px
    // sides and a 356 px description; the smallest, at 360 px, has 22 px sides and 316 px inside.
    const int side = card_width >= 460 ? 40 : card_width >= 420 ? 32 : 22;
    const int top = card_height >= 460 ? 48 : card_height >= 430 ? 38 : 26;
    const int bottom = card_height >= 460 ? 48 : card_height >= 430 ? 34 : 22;
    _card_layout->setContentsMargins(side, top, side, bottom);
    const int description_width = std::max(220, card_width - 2 * side);
    for (QLabel* description : std::as_const(_descriptions))
        description->setFixedWidth(description_width);
    _next->setFixedSize(std::min(240, std::max(168, card_width - 140)), NEXT_HEIGHT);
}

void OnboardingPage::_schedule_card_size_update()
{
    if (_card_size_update_scheduled)
        return;
    _card_size_update_scheduled = true;
    // Runs once the current events are handled, so several resizes in a row cost one update.
    QTimer::singleShot(0, this, [this] {
        if (_card_size_update_scheduled)
            _update_card_sizes();
    });
}

void OnboardingPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Done at once, not queued, so that the text fit scheduled below finds the card at its final
    // size.
    _update_card_sizes();
    _place_skip_button();
    _schedule_text_fit();
}

void OnboardingPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _schedule_card_size_update();
    _place_skip_button();
    _schedule_text_fit();
}

bool OnboardingPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        auto* label = qobject_cast<QLabel*>(watched);
        if (label && (_titles.contains(label) || _descriptions.contains(label))) {
            // _schedule_text_fit ignores requests during a fit, so a resize caused by the fit
            // itself is noted and answered by _run_text_fit afterwards.
            if (_fit_running)
                _refit_requested = true;
            else
                _schedule_text_fit();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OnboardingPage::_schedule_text_fit()
{
    if (_fit_scheduled || _fit_running)
        return;
    // A request from outside starts with three fresh retries; the follow-up runs in _run_text_fit
    // bypass this method so that their count goes down.
    _fit_retry_budget = 3;
    _fit_scheduled = true;
    QTimer::singleShot(0, this, &OnboardingPage::_run_text_fit);
}

void OnboardingPage::_schedule_text_fits_now_and_later()
{
    _schedule_text_fit();
    // The second pass catches layout changes that settle after the first. It merges with a fit
    // that is still pending at that time.
    QTimer::singleShot(24, this, &OnboardingPage::_schedule_text_fit);
}

bool OnboardingPage::_overflows(const QLabel* label)
{
    // A label without height has not been laid out yet and does not count. One pixel of rounding
    // is allowed: 60 px of room accepts text of 61 px but not of 62.
    return label->height() > 0 && label->heightForWidth(label->width()) > label->height() + 1;
}

void OnboardingPage::_run_text_fit()
{
    _fit_scheduled = false;
    const int index = _stack->currentIndex();
    if (_fit_running || index < 0)
        return;
    _fit_running = true;
    _fit_title(index);
    _fit_description(index);
    const bool overflow = _overflows(_titles[index]) || _overflows(_descriptions[index]);
    _fit_running = false;

    const auto schedule_one = [this] {
        _fit_scheduled = true;
        QTimer::singleShot(0, this, &OnboardingPage::_run_text_fit);
    };
    // A noted resize comes first and costs no retry. Otherwise an overflow is tried again up to
    // three times, so text that cannot fit stops after four runs.
    if (_refit_requested && !_fit_scheduled) {
        _refit_requested = false;
        schedule_one();
    } else if (overflow && _fit_retry_budget > 0 && !_fit_scheduled) {
        --_fit_retry_budget;
        schedule_one();
    } else {
        _fit_retry_budget = 0;
    }
}

void OnboardingPage::_fit_title(int index)
{
    QLabel* label = _titles[index];
    // The style sheet's font is applied on polishing; without this the budget could be measured
    // with the default font.
    label->ensurePolished();
    // Measured once, before a fit has shrunk the font, and kept as a property on the label. A line
    // spacing of 28 px gives 2 * 28 + 4 = 60 px for the holder.
    if (!label->property("titleHeightBudget").isValid()) {
        const int budget = 2 * QFontMetrics(label->font()).lineSpacing() + 4;
        label->setProperty("titleHeightBudget", budget);
        label->parentWidget()->setFixedHeight(budget);
    }
    const auto [primary, compact] = resolve_i18n_text_variants(*_i18n, QStringLiteral("onboarding_%1_title").arg(index + 1));
    fit_wrapped_label_text(label, primary, compact, index == 0 ? COMPACT_TITLE_MIN_FONT_PX : TITLE_MIN_FONT_PX, false,
                           2.0, false, resolve_locale_font_fallbacks(_i18n->current_language()));
}

void OnboardingPage::_fit_description(int index)
{
    // No height budget is needed here, unlike for the title: the layout sets this label's height
    // independently of its text.
    QLabel* label = _descriptions[index];
    label->ensurePolished();
    const auto [primary, compact] =
        resolve_i18n_text_variants(*_i18n, QStringLiteral("onboarding_%1_description").arg(index + 1));
    fit_wrapped_label_text(label, primary, compact, DESCRIPTION_MIN_FONT_PX, false, 2.5, index == SCREEN_3,
                           resolve_locale_font_fallbacks(_i18n->current_language()));
}

} // namespace velmoran
