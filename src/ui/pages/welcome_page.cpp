/*
 * Shows a welcome page with a drawn illustration, a title, a subtitle and a button that emits
 * create_project_requested. Most of the code keeps the two labels readable: a language change, a
 * show or a resize queues _fit_text on the event loop, which refits both labels and may queue
 * itself again. The flags _fit_scheduled, _fitting and _pending_refit merge requests and keep the
 * resizes a fit causes from starting another fit inside it, while _retry_budget bounds the
 * repeats.
 */
#include "ui/pages/welcome_page.h"

#include "core/i18n.h"
#include "ui/components/text_fit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

// Delay of the second fit, which catches a layout that settles after the first.
constexpr int REFIT_DELAY_MS = 24;
// Counts repeats after the first run, so a request that still does not fit leads to 1 + 3 = 4 runs
// unless another request or a label resize comes in between.
constexpr int FIT_RETRY_BUDGET = 3;
constexpr double FIT_SAFETY_MARGIN_PX = 2.0;
// A title that needs more than two lines at its styled size, or a subtitle more than three, does
// not fit and is made smaller.
constexpr int TITLE_LINES = 2;
constexpr int SUBTITLE_LINES = 3;

// The height a label may take: `lines` lines of its styled font plus the fitting's safety margin.
// The layout sizes these labels to their own text, so their current height says nothing about
// the room they have; a label not laid out yet gets none and shows its text as it is.
int text_room(const QLabel* label, const QFont& font, int lines)
{
    if (!label->isVisible() || label->width() <= 0)
        return 0;
    const QMargins margins = label->contentsMargins();
    // With a line spacing of 30 and no margins, a two-line title gets 2 x 30 + 2 = 62 pixels.
    const int room = lines * QFontMetrics(font).lineSpacing() + margins.top() + margins.bottom()
        + int(FIT_SAFETY_MARGIN_PX);
    // A label held to a smaller height cannot grow into that room.
    return std::min(room, label->maximumHeight());
}

} // namespace

WelcomeIllustration::WelcomeIllustration(QWidget* parent) : QWidget(parent)
{
    // The drawing uses absolute coordinates reaching to (96, 88), so the size is fixed and nothing
    // is scaled.
    setFixedSize(120, 120);
}

void WelcomeIllustration::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen page_pen{QColor(QStringLiteral("#D7DCE8"))};
    page_pen.setWidthF(1.6);
    page_pen.setCapStyle(Qt::RoundCap);
    page_pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(page_pen);
    painter.setBrush(Qt::white);
    // The back sheet comes first; the white fill of the second sheet then covers the overlap, and
    // the three text lines lie on that front sheet.
    painter.drawRoundedRect(QRectF(24, 34, 46, 58), 10, 10);
    painter.drawRoundedRect(QRectF(38, 24, 46, 58), 10, 10);
    painter.drawLine(QPointF(48, 40), QPointF(70, 40));
    painter.drawLine(QPointF(48, 49), QPointF(74, 49));
    painter.drawLine(QPointF(48, 58), QPointF(66, 58));

    QPen glass_pen{QColor(QStringLiteral("#4F4FCC"))};
    glass_pen.setWidthF(1.8);
    glass_pen.setCapStyle(Qt::RoundCap);
    glass_pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(glass_pen);
    // Without clearing the white brush the lens would hide the corner of the page behind it.
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(68, 58, 22, 22));
    painter.drawLine(QPointF(84, 76), QPointF(96, 88));
}

WelcomePage::WelcomePage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("welcomePage"));
    // A QWidget subclass paints a style sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(32, 32, 32, 32);
    page_layout->setSpacing(0);
    // Together with the stretch at the end, this centres the card vertically.
    page_layout->addStretch(1);

    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("welcomeContentContainer"));
    card->setAttribute(Qt::WA_TranslucentBackground);
    card->setMaximumWidth(520);
    // The card takes its full width where the page allows: a width taken from the labels' own
    // hints would change with every fitted text.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(12);

    column->addWidget(new WelcomeIllustration(card), 0, Qt::AlignHCenter);
    column->addSpacing(24);

    _title = new QLabel(card);
    _title->setObjectName(QStringLiteral("welcomeTitle"));
    _title->setTextFormat(Qt::PlainText);
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    column->addWidget(_title);

    _subtitle = new QLabel(card);
    _subtitle->setObjectName(QStringLiteral("welcomeSubtitle"));
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    // The card's inner width is at most 520 - 2 x 40 = 440, so at full width the subtitle wraps 20
    // pixels before the title does.
    _subtitle->setMaximumWidth(420);
    _subtitle->setAlignment(Qt::AlignCenter);
    _subtitle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _subtitle->setMinimumHeight(0);
    column->addWidget(_subtitle);
    column->addSpacing(20);

    _button = new QPushButton(card);
    _button->setObjectName(QStringLiteral("welcomePrimaryButton"));
    _button->setFixedSize(200, 40);
    _button->setProperty("trackHoverState", true);
    _button->setCursor(Qt::PointingHandCursor);
    column->addWidget(_button, 0, Qt::AlignHCenter);
    connect(_button, &QPushButton::clicked, this, [this] { Q_EMIT create_project_requested(); });

    auto* centring = new QHBoxLayout();
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addStretch(1);
    // With stretch 100 against 1 and 1 the card gets nearly the whole width until it reaches its
    // maximum of 520; the side stretches then share the rest and centre it.
    centring->addWidget(card, 100);
    centring->addStretch(1);
    page_layout->addLayout(centring);
    page_layout->addStretch(1);

    // The layout can resize a label without resizing the page, which resizeEvent would miss.
    _title->installEventFilter(this);
    _subtitle->installEventFilter(this);
    connect(&I18n::instance(), &I18n::language_changed, this, &WelcomePage::retranslate_ui);
    // Gives the labels and the button their first texts, so it must come after all three exist.
    retranslate_ui();
}

// Starts from the full translated texts on each run, not from what the labels show, since an
// earlier fit may have put the compact title there.
void WelcomePage::_fit_labels()
{
    I18n& i18n = I18n::instance();
    const QStringList families = resolve_locale_font_fallbacks(i18n.current_language());
    const auto [title, title_compact] = resolve_i18n_text_variants(i18n, QStringLiteral("welcome_to_velmoran"));
    const QString subtitle = i18n.t(QStringLiteral("welcome_choose_project"));
    // The fitter takes the label's font as its base size; before the first polish that would be
    // the application font rather than the style sheet's.
    _title->ensurePolished();
    _subtitle->ensurePolished();
    // Taken once, before the first fit. Measured from a font already made smaller, the room would
    // shrink from run to run.
    if (!_title_base_font)
        _title_base_font = _title->font();
    if (!_subtitle_base_font)
        _subtitle_base_font = _subtitle->font();
    fit_wrapped_label_text(_title, title, title_compact, 20.0, false, FIT_SAFETY_MARGIN_PX, false, families,
                           std::nullopt, text_room(_title, *_title_base_font, TITLE_LINES));
    fit_wrapped_label_text(_subtitle, subtitle, std::nullopt, 11.0, false, FIT_SAFETY_MARGIN_PX, false, families,
                           std::nullopt, text_room(_subtitle, *_subtitle_base_font, SUBTITLE_LINES));
}

// Sets the plain texts first, then fits at once with the present sizes. The queued fits follow
// because the layout has not yet reacted to the new texts.
void WelcomePage::retranslate_ui()
{
    I18n& i18n = I18n::instance();
    _title->setText(i18n.t(QStringLiteral("welcome_to_velmoran")));
    _subtitle->setText(i18n.t(QStringLiteral("welcome_choose_project")));
    _fit_labels();
    const QString button = i18n.t(QStringLiteral("create_first_project"));
    _button->setText(button);
    _button->setAccessibleName(button);
    _schedule_fit_now_and_later();
}

void WelcomePage::_schedule_fit_now_and_later()
{
    _schedule_fit();
    // If the first fit is still waiting when this fires, _schedule_fit ignores the second request.
    QTimer::singleShot(REFIT_DELAY_MS, this, &WelcomePage::_schedule_fit);
}

void WelcomePage::_schedule_fit()
{
    // Merges a burst of requests into one run; a request that is accepted refills the retry
    // budget.
    if (_fit_scheduled || _fitting)
        return;
    _retry_budget = FIT_RETRY_BUDGET;
    _fit_scheduled = true;
    QTimer::singleShot(0, this, &WelcomePage::_fit_text);
}

bool WelcomePage::_needs_retry(const QLabel* label) const
{
    // A label without height has not been laid out, and repeating the fit would not help it.
    const int height = label->height();
    if (height <= 0)
        return false;
    // A wrapped label's height depends on its real width, which sizeHint() does not take into
    // account.
    const int preferred = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                     : label->sizeHint().height();
    // One pixel of difference is tolerated: at height 40, a preferred 41 passes and 42 asks for a
    // retry.
    return preferred - height > 1;
}

void WelcomePage::_fit_text()
{
    // Cleared before the work so that the end of this run can queue the next one.
    _fit_scheduled = false;
    if (_fitting)
        return;
    _fitting = true;
    bool retry = false;
    try {
        ++_fit_runs;
        _fit_labels();
        // Called while _fitting is still set, after the labels are fitted and before the retry
        // check measures them.
        if (_fit_probe)
            _fit_probe();
        retry = _needs_retry(_title) || _needs_retry(_subtitle);
    } catch (...) {
        // Left set, the flag would make every later fit return early.
        _fitting = false;
        throw;
    }
    _fitting = false;

    // A label resize noted during the fit goes first and does not use up the budget.
    if (_pending_refit && !_fit_scheduled) {
        _pending_refit = false;
        _fit_scheduled = true;
        QTimer::singleShot(0, this, &WelcomePage::_fit_text);
    } else if (retry && _retry_budget > 0 && !_fit_scheduled) {
        // Spends one repeat, so a text that cannot fit does not keep the event loop busy.
        --_retry_budget;
        _fit_scheduled = true;
        QTimer::singleShot(0, this, &WelcomePage::_fit_text);
    } else {
        _retry_budget = 0;
    }
}

void WelcomePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _schedule_fit_now_and_later();
}

void WelcomePage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Before the page is visible text_room gives 0, so a fit made then has to be repeated now.
    _schedule_fit_now_and_later();
}

bool WelcomePage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && (watched == _title || watched == _subtitle)) {
        // During a fit _schedule_fit would drop the request, so it is noted for the end of
        // _fit_text. The event itself is passed on and still reaches the label.
        if (_fitting)
            _pending_refit = true;
        else
            _schedule_fit();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace velmoran
