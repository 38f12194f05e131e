/*
 * Builds a clickable pill label and a modal notice dialog, together with the mail and donation
 * links that the notice offers. Texts are looked up through _translated, which falls back to a
 * built-in English table. A change of language or of the status line ends in _fit_to_content,
 * which arranges the footer buttons, fixes the heights of the wrapped labels and lets NOTICE_FIT
 * size the window. Once the dialog is shown, queued calls measure the labels again at their real
 * widths and keep the window inside the available geometry. A link button emits its signal first
 * and then tries the link; a link that was not opened brings up a short-lived status line.
 */
#include "ui/components/semantic_beta.h"

#include "app_info.h"
#include "core/i18n.h"
#include "core/log.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/external_links.h"
#include "ui/responsive.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

const Logger semantic_beta_log(QStringLiteral("ui.semantic_beta"));

constexpr ContentFitDialogPolicy NOTICE_FIT{540, 380, 650, 0.96, 0.9};
// Left plus right margin of the dialog's root layout, 20 + 20. The width calculations below
// subtract it, so it must change together with the margins set in the constructor.
constexpr int ROOT_HORIZONTAL_MARGINS = 40;
// The same sum for the card's own layout, again 20 + 20, and tied to its margins in the same way.
constexpr int CARD_HORIZONTAL_MARGINS = 40;
// Used both as the header layout's spacing and in the eyebrow's width calculation, so the measured
// width matches the laid-out one.
constexpr int HEADER_SPACING = 10;
constexpr int FOOTER_SPACING = 10;
// Milliseconds a status message stays up, counted from the last time it was shown.
constexpr int STATUS_MS = 3500;

// Fallback table for _translated, built on the first call and shared from then on. The {email}
// marker has to stay in the feedback text, because retranslate_ui replaces it with the support
// address.
const QHash<QString, QString>& built_in_texts()
{
    static const QHash<QString, QString> texts{
        {QStringLiteral("semantic_beta_badge"), QStringLiteral("BETA")},
        {QStringLiteral("semantic_beta_accessible_label"), QStringLiteral("Semantic Search beta feature")},
        {QStringLiteral("semantic_beta_notice_eyebrow"), QStringLiteral("SEMANTIC SEARCH BETA")},
        {QStringLiteral("semantic_beta_notice_title"), QStringLiteral("Semantic Search is in beta")},
        {QStringLiteral("semantic_beta_notice_body"),
         QStringLiteral("Semantic Search is still being developed. You may occasionally find a missing or less "
                        "relevant result while we continue improving it.")},
        {QStringLiteral("semantic_beta_notice_feedback_help"),
         QStringLiteral("Bug reports and suggestions can be sent to {email}. Your feedback helps us make the "
                        "feature better.")},
        {QStringLiteral("semantic_beta_notice_support_help"),
         QStringLiteral("Multilingual testing, model evaluation, and suitable hardware have ongoing costs. Support "
                        "is entirely voluntary; if you would like to help, you can visit our donation page.")},
        {QStringLiteral("semantic_beta_send_feedback"), QStringLiteral("Send feedback")},
        {QStringLiteral("semantic_beta_support_development"), QStringLiteral("Support development")},
        {QStringLiteral("semantic_beta_continue"), QStringLiteral("Continue to Semantic Search")},
        {QStringLiteral("semantic_beta_feedback_copied"), QStringLiteral("Email address copied to the clipboard.")},
        {QStringLiteral("semantic_beta_support_copied"), QStringLiteral("Support link copied to the clipboard.")},
    };
    return texts;
}

// The link goes out only with the one scheme its role allows; anything else, or a handler that
// refuses or throws, leaves the bare address on the clipboard.
bool open_or_copy(const QUrl& url, const QString& scheme, const QString& fallback)
{
    // The scheme is lowercased before the comparison, so the caller must pass its allowed scheme
    // in lower case.
    if (url.isValid() && url.scheme().trimmed().toLower() == scheme) {
        try {
            if (open_external_link(url))
                return true;
        } catch (const std::exception& e) {
            semantic_beta_log.exception(LogLevel::Warning, QStringLiteral("Could not open a semantic search link"), e);
        } catch (...) {
            semantic_beta_log.warning(QStringLiteral("Could not open a semantic search link"));
        }
    }
    // The clipboard belongs to the GUI application object. Under a plain QCoreApplication, or with
    // no application at all, the copy is skipped instead of touching a clipboard that cannot
    // exist.
    if (QCoreApplication::instance() && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(fallback);
    return false;
}

// Height the label needs when wrapped at the given width. A zero or negative width is measured as
// 1, a label that reports no height for a width falls back to its size hint, and the result is at
// least one text line, so an empty label does not collapse.
int label_height_for(QLabel* label, int width)
{
    int height = label->heightForWidth(std::max(1, width));
    if (height <= 0)
        height = label->sizeHint().height();
    return std::max(height, label->fontMetrics().lineSpacing());
}

QLabel* wrapping_label(const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(object_name));
    // Plain text keeps markup characters in a translation visible as typed instead of having them
    // read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* action_button(const char* object_name, const char* role, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(object_name));
    button->setProperty("semanticBetaAction", QLatin1String(role));
    button->setMinimumHeight(38);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Push buttons inside a QDialog are auto-default unless told otherwise. With both flags off,
    // Return does not pick one of the notice's actions on its own.
    button->setDefault(false);
    button->setAutoDefault(false);
    return button;
}

} // namespace

QString _translated(const I18n& translator, const QString& key)
{
    // A lookup that comes back blank or as the key itself counts as missing. For
    // "semantic_beta_badge" that yields "BETA"; a key the built-in table lacks too is returned
    // unchanged, so the caller still gets some text to show.
    const QString text = translator.t(key).trimmed();
    if (!text.isEmpty() && text != key)
        return text;
    return built_in_texts().value(key, key);
}

QUrl build_semantic_feedback_url()
{
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    // A mailto link has no host part; the address is its path.
    url.setPath(QString::fromUtf8(app_info::SUPPORT_EMAIL));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QStringLiteral("Velmoran %1 Semantic Search Feedback")
                                                      .arg(QString::fromUtf8(app_info::APP_VERSION)));
    url.setQuery(query);
    return url;
}

QUrl build_semantic_donate_url()
{
    return QUrl(QString::fromUtf8(app_info::DONATE_URL));
}

bool open_semantic_feedback()
{
    return open_or_copy(build_semantic_feedback_url(), QStringLiteral("mailto"),
                        QString::fromUtf8(app_info::SUPPORT_EMAIL));
}

bool open_semantic_donate()
{
    // Only an https address is handed to the link handler. Any other scheme in DONATE_URL would go
    // straight to the clipboard and return false.
    return open_or_copy(build_semantic_donate_url(), QStringLiteral("https"), QString::fromUtf8(app_info::DONATE_URL));
}

// Without a translator the badge uses the shared I18n instance. The pointer is kept but not owned,
// so a translator passed in must outlive the badge.
SemanticBetaBadge::SemanticBetaBadge(QWidget* parent, I18n* translator)
    : QLabel(parent), _translator(translator ? translator : &I18n::instance())
{
    setObjectName(QStringLiteral("semanticBetaBadge"));
    setProperty("semanticBetaBadge", true);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // At 22 pixels, half the height is 11, which leaves room for the 10 pixel radius below.
    setMinimumHeight(22);
    // Its own look: a pill whose radius stays within half its height.
    setStyleSheet(QStringLiteral("QLabel#semanticBetaBadge { background: #EEF2FF; color: #4338CA;"
                                 " border: 1px solid #C7D2FE; border-radius: 10px; padding: 0 8px;"
                                 " font-size: 10px; font-weight: 700; }"));
    connect(_translator, &I18n::language_changed, this, &SemanticBetaBadge::retranslate_ui);
    retranslate_ui();
}

void SemanticBetaBadge::retranslate_ui()
{
    setText(_translated(*_translator, QStringLiteral("semantic_beta_badge")));
    const QString label = _translated(*_translator, QStringLiteral("semantic_beta_accessible_label"));
    // The visible text is a single short word, so screen readers and the tooltip get the longer
    // label that names the feature.
    setAccessibleName(label);
    setAccessibleDescription(label);
    setToolTip(label);
    // The new text may be wider or narrower than the old one; without this, a badge that sits in
    // no layout would keep its former size.
    adjustSize();
}

void SemanticBetaBadge::mouseReleaseEvent(QMouseEvent* event)
{
    // The position is checked on release, so a press that is dragged off the badge before letting
    // go activates nothing. Other releases keep QLabel's own handling.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        Q_EMIT activated();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

// Creates the widgets from top to bottom: card, status line, divider, footer. The closing
// retranslate_ui call fills in the texts and runs the first fit, which touches the labels, buttons
// and layouts, so a new widget used there must be created before that call. The translator is not
// owned and must outlive the dialog.
SemanticBetaNoticeDialog::SemanticBetaNoticeDialog(QWidget* parent, I18n* translator)
    : QDialog(parent), _translator(translator ? translator : &I18n::instance())
{
    setObjectName(QStringLiteral("semanticBetaNoticeDialog"));
    setProperty("semanticBetaNotice", true);
    setProperty("disableWindowPlacementPersistence", true);
    setModal(true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    apply_dialog_icon(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 18);
    root->setSpacing(14);
    root->setAlignment(Qt::AlignTop);

    card = new QFrame(this);
    card->setObjectName(QStringLiteral("semanticBetaNoticeCard"));
    // Vertically the card may not grow past its size hint, so spare dialog height does not stretch
    // it.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(20, 18, 20, 20);
    card_layout->setSpacing(9);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 2);
    header->setSpacing(HEADER_SPACING);
    badge = new SemanticBetaBadge(card, _translator);
    eyebrow = wrapping_label("semanticBetaNoticeEyebrow", card);
    eyebrow->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(badge, 0, Qt::AlignTop);
    // The stretch of 1 gives the eyebrow the width left over by the badge, the same remainder
    // _synchronize_wrapped_label_heights works out.
    header->addWidget(eyebrow, 1, Qt::AlignVCenter);
    card_layout->addLayout(header);
    title_label = wrapping_label("semanticBetaNoticeTitle", card);
    body = wrapping_label("semanticBetaNoticeBody", card);
    feedback_help = wrapping_label("semanticBetaNoticeFeedbackHelp", card);
    support_help = wrapping_label("semanticBetaNoticeSupportHelp", card);
    for (QLabel* label : {title_label, body, feedback_help, support_help})
        card_layout->addWidget(label);
    root->addWidget(card);

    status_label = wrapping_label("semanticBetaNoticeStatus", this);
    status_label->setAlignment(Qt::AlignCenter);
    // Hidden, the label takes no room in the layout. Its hidden flag also serves as the record of
    // whether a message is showing.
    status_label->hide();
    root->addWidget(status_label);

    divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("semanticBetaNoticeDivider"));
    divider->setFrameShape(QFrame::NoFrame);
    divider->setFixedHeight(1);
    root->addWidget(divider);

    footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("semanticBetaNoticeFooter"));
    footer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    footer_grid = new QGridLayout(footer);
    footer_grid->setContentsMargins(0, 0, 0, 0);
    footer_grid->setSpacing(FOOTER_SPACING);
    // The buttons get their parent here but no grid cell yet; _apply_action_mode_for_width places
    // them during the first fit.
    feedback_button = action_button("semanticBetaFeedbackButton", "secondary", footer);
    support_button = action_button("semanticBetaSupportButton", "secondary", footer);
    continue_button = action_button("semanticBetaContinueButton", "primary", footer);
    root->addWidget(footer);

    connect(feedback_button, &QPushButton::clicked, this, &SemanticBetaNoticeDialog::_on_feedback);
    connect(support_button, &QPushButton::clicked, this, &SemanticBetaNoticeDialog::_on_support);
    // The signal goes out before accept(), so directly connected listeners run while the notice is
    // still open.
    connect(continue_button, &QPushButton::clicked, this, [this] {
        Q_EMIT continue_requested();
        accept();
    });

    status_timer.setSingleShot(true);
    status_timer.setInterval(STATUS_MS);
    connect(&status_timer, &QTimer::timeout, this, &SemanticBetaNoticeDialog::_hide_status);
    connect(_translator, &I18n::language_changed, this, &SemanticBetaNoticeDialog::retranslate_ui);

    retranslate_ui();
    // Focus is requested again from the event loop, after the constructor has returned. Passing
    // this as context drops the call if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { continue_button->setFocus(Qt::OtherFocusReason); });
}

QString SemanticBetaNoticeDialog::t(const QString& key) const
{
    return _translated(*_translator, key);
}

// Replaces the texts in place and ends with a new fit, since another language can change line
// counts and button widths. It can run at any time after construction, also while a status message
// is showing.
void SemanticBetaNoticeDialog::retranslate_ui()
{
    const QString label = t(QStringLiteral("semantic_beta_accessible_label"));
    setWindowTitle(label);
    setAccessibleName(label);
    setAccessibleDescription(t(QStringLiteral("semantic_beta_notice_body")));
    eyebrow->setText(t(QStringLiteral("semantic_beta_notice_eyebrow")));
    title_label->setText(t(QStringLiteral("semantic_beta_notice_title")));
    body->setText(t(QStringLiteral("semantic_beta_notice_body")));
    const QString feedback_text = t(QStringLiteral("semantic_beta_notice_feedback_help"))
                                      .replace(QStringLiteral("{email}"), QString::fromUtf8(app_info::SUPPORT_EMAIL));
    feedback_help->setText(feedback_text);
    const QString support_text = t(QStringLiteral("semantic_beta_notice_support_help"));
    support_help->setText(support_text);

    feedback_button->setText(t(QStringLiteral("semantic_beta_send_feedback")));
    support_button->setText(t(QStringLiteral("semantic_beta_support_development")));
    continue_button->setText(t(QStringLiteral("semantic_beta_continue")));
    // Must follow the setText calls, because the accessible names are copied from the new button
    // texts.
    for (QPushButton* button : {feedback_button, support_button, continue_button})
        button->setAccessibleName(button->text());
    feedback_button->setAccessibleDescription(feedback_text);
    support_button->setAccessibleDescription(support_text);

    // A visible message is translated again from its stored key. A hidden one can wait, because
    // _show_status looks its text up afresh.
    if (!status_label->isHidden() && !_status_key.isEmpty()) {
        status_label->setText(t(_status_key));
        status_label->setAccessibleName(status_label->text());
    }
    // Forgetting the mode forces the footer to be rebuilt even if the same mode is chosen again.
    // In "wide" the column minimums come from the longest button text, so the previous language's
    // widths would otherwise remain.
    _action_mode.clear();
    _fit_to_content();
}

// Starts from the width the policy proposes, lays the content out for it and lets the policy size
// the dialog. If it comes back wider, say 600 instead of 540, the second round wraps the labels
// and picks the button mode for 600. Two rounds are the limit, so a width that keeps changing
// cannot loop forever.
void SemanticBetaNoticeDialog::_fit_to_content()
{
    int width = NOTICE_FIT.width_for(this);
    // The second round settles a width the policy widened for a tall content.
    for (int round = 0; round < 2; ++round) {
        // Button mode and label heights come first, as both decide how tall the content is. The
        // layouts are then activated from the inside out, so the outer one sees current size hints
        // when the policy is applied.
        _apply_action_mode_for_width(width);
        _synchronize_wrapped_label_heights(width);
        card->layout()->activate();
        footer_grid->activate();
        layout()->activate();
        const QSize fitted = NOTICE_FIT.apply(this, width);
        if (fitted.width() == width)
            break;
        width = fitted.width();
    }
}

// Wrapped heights are computed from the planned dialog width, because the labels' actual widths
// are still those of the previous layout. A dialog width of 540 leaves 500 for the card and 460
// for its text; with a 60 pixel badge the eyebrow gets 460 - 60 - 10 = 390.
void SemanticBetaNoticeDialog::_synchronize_wrapped_label_heights(int dialog_width)
{
    const int card_width = std::max(1, dialog_width - ROOT_HORIZONTAL_MARGINS);
    const int text_width = std::max(1, card_width - CARD_HORIZONTAL_MARGINS);
    const int eyebrow_width = std::max(1, text_width - badge->sizeHint().width() - HEADER_SPACING);
    eyebrow->setFixedHeight(label_height_for(eyebrow, eyebrow_width));
    for (QLabel* label : {title_label, body, feedback_help, support_help})
        label->setFixedHeight(label_height_for(label, text_width));
    // The status line sits below the card, not inside it, so only the root margins are taken off
    // its width.
    status_label->setFixedHeight(label_height_for(status_label, card_width));
}

// Picks the widest button arrangement that fits and rebuilds the footer grid when it differs from
// the current one. At a dialog width of 540, 500 are available: a largest button of 150 needs 3 *
// 150 + 20 = 470 and gives "wide", while one of 170 needs 530 and gives "split".
void SemanticBetaNoticeDialog::_apply_action_mode_for_width(int dialog_width)
{
    const int available = dialog_width - ROOT_HORIZONTAL_MARGINS;
    const auto need = [](QPushButton* button) {
        // The extra 40 pixels leave room around the text for the button's padding and border.
        return button->fontMetrics().horizontalAdvance(button->text()) + 40;
    };
    const int feedback_need = need(feedback_button);
    const int support_need = need(support_button);
    const int largest = std::max({feedback_need, support_need, need(continue_button)});
    QString mode;
    if (3 * largest + 2 * FOOTER_SPACING <= available)
        mode = QStringLiteral("wide");
    else if (available >= 500 || feedback_need + support_need + FOOTER_SPACING <= available)
        mode = QStringLiteral("split");
    else
        mode = QStringLiteral("stacked");
    // Resizing within one mode needs no rebuild, as the column stretches spread the width. Callers
    // that changed the texts must clear _action_mode first.
    if (mode == _action_mode)
        return;
    _action_mode = mode;

    // This only takes the buttons out of the grid; they stay children of the footer and are added
    // again below.
    for (QPushButton* button : {feedback_button, support_button, continue_button})
        footer_grid->removeWidget(button);
    // A grid layout remembers row and column settings after its widgets are gone. Without the
    // reset, the minimum widths from "wide" would keep empty columns open in "stacked".
    for (int row = 0; row < 3; ++row) {
        footer_grid->setRowMinimumHeight(row, 0);
        footer_grid->setRowStretch(row, 0);
    }
    for (int column = 0; column < 3; ++column) {
        footer_grid->setColumnMinimumWidth(column, 0);
        footer_grid->setColumnStretch(column, 0);
    }
    if (mode == QLatin1String("wide")) {
        for (int column = 0; column < 3; ++column) {
            // Equal minimums and equal stretch keep the three buttons the same width.
            footer_grid->setColumnMinimumWidth(column, largest);
            footer_grid->setColumnStretch(column, 1);
        }
        footer_grid->addWidget(feedback_button, 0, 0);
        footer_grid->addWidget(support_button, 0, 1);
        footer_grid->addWidget(continue_button, 0, 2);
    } else if (mode == QLatin1String("split")) {
        footer_grid->setColumnStretch(0, 1);
        footer_grid->setColumnStretch(1, 1);
        footer_grid->addWidget(feedback_button, 0, 0);
        footer_grid->addWidget(support_button, 0, 1);
        // The continue button takes the whole second row, spanning both columns.
        footer_grid->addWidget(continue_button, 1, 0, 1, 2);
    } else {
        footer_grid->setColumnStretch(0, 1);
        footer_grid->addWidget(feedback_button, 0, 0);
        footer_grid->addWidget(support_button, 1, 0);
        footer_grid->addWidget(continue_button, 2, 0);
    }
    footer_grid->invalidate();
    footer_grid->activate();
}

void SemanticBetaNoticeDialog::_on_feedback()
{
    // Emitted on each click, before the link is tried, so listeners hear of the request whether or
    // not it can be opened.
    Q_EMIT feedback_requested();
    if (open_semantic_feedback())
        _hide_status();
    else
        _show_status(QStringLiteral("semantic_beta_feedback_copied"));
}

void SemanticBetaNoticeDialog::_on_support()
{
    // Same order as in _on_feedback: signal first, then the link, then the status line.
    Q_EMIT support_requested();
    if (open_semantic_donate())
        _hide_status();
    else
        _show_status(QStringLiteral("semantic_beta_support_copied"));
}

void SemanticBetaNoticeDialog::_show_status(const QString& key)
{
    // The key is stored, not just the text, so that retranslate_ui can translate a message that is
    // still showing. It remains set after the message is hidden.
    _status_key = key;
    status_label->setText(t(key));
    status_label->setAccessibleName(status_label->text());
    // Shown before the fit, because a hidden label does not count towards the layout's height.
    status_label->show();
    _fit_to_content();
    // Starting a running timer restarts it, so a second message gets its full 3500 ms.
    status_timer.start();
}

// Reached from the timer and from a link that opened. Stopping the timer covers the second case,
// and an already hidden label returns early, which spares a needless fit.
void SemanticBetaNoticeDialog::_hide_status()
{
    status_timer.stop();
    if (status_label->isHidden())
        return;
    status_label->hide();
    _fit_to_content();
}

// Size and position are settled before the base class handles the event. The queued steps at the
// end catch what is known only once the window is up: the labels' real widths and the final frame.
void SemanticBetaNoticeDialog::showEvent(QShowEvent* event)
{
    _fit_to_content();
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    apply_windows_light_native_frame(this);
    // Set once the native window exists; the three buttons are the only focus stops.
    setTabOrder(continue_button, feedback_button);
    setTabOrder(feedback_button, support_button);
    _schedule_content_settle();
    // One check follows as soon as the event loop runs and two more after 75 and 225 ms, so a
    // frame that reaches its final place or size late is still brought back.
    _schedule_frame_clamp(0);
    _schedule_frame_clamp(75);
    _schedule_frame_clamp(225);
    continue_button->setFocus(Qt::OtherFocusReason);
}

void SemanticBetaNoticeDialog::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    // Queued rather than called directly: the clamp may itself move the dialog, and doing that
    // inside the move handler would re-enter it.
    _schedule_frame_clamp(0);
}

void SemanticBetaNoticeDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    _schedule_frame_clamp(0);
}

void SemanticBetaNoticeDialog::_schedule_content_settle()
{
    // Several requests before the event loop runs collapse into one pass.
    if (_settle_pending)
        return;
    _settle_pending = true;
    QTimer::singleShot(0, this, &SemanticBetaNoticeDialog::_content_settle);
}

// Second measurement after showing. _synchronize_wrapped_label_heights works from calculated
// widths, while this uses the width each label really received, then sizes, centres and clamps the
// dialog again.
void SemanticBetaNoticeDialog::_content_settle()
{
    // Cleared before the visibility check, so that a dialog hidden in the meantime can schedule a
    // new pass at its next show.
    _settle_pending = false;
    if (!isVisible())
        return;
    QList<QLabel*> labels{eyebrow, title_label, body, feedback_help, support_help};
    // The status label joins in only while it is showing; a hidden one has no current layout width
    // to measure by.
    if (!status_label->isHidden())
        labels << status_label;
    for (QLabel* label : labels)
        label->setFixedHeight(label_height_for(label, label->width()));
    layout()->activate();
    NOTICE_FIT.apply(this, width());
    center_dialog_over_parent(this);
    keep_window_within_available_geometry(this);
}

void SemanticBetaNoticeDialog::_schedule_frame_clamp(int delay_ms)
{
    // Visibility is checked again when the call runs, since the dialog may have been closed while
    // it was waiting.
    const auto clamp = [this] {
        _clamp_pending = false;
        if (isVisible())
            keep_window_within_available_geometry(this);
    };
    // Delayed checks each get their own timer and skip the pending flag; otherwise the 75 and 225
    // ms calls from showEvent would be dropped as duplicates of the immediate one.
    if (delay_ms > 0) {
        QTimer::singleShot(delay_ms, this, clamp);
        return;
    }
    // A drag or resize sends many events; the flag lets one queued check answer for those that
    // arrive before it runs.
    if (_clamp_pending || !isVisible())
        return;
    _clamp_pending = true;
    QTimer::singleShot(0, this, clamp);
}

} // namespace velmoran
