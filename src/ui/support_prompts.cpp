/*
 * Counts chosen user actions in the settings file and, when a count reaches a threshold, shows a
 * modal dialog asking for a store rating or a donation, then opens the matching page if the user
 * accepts. Each counted action goes through record_interaction, which renews expired cycles,
 * raises both counts, saves, and asks _is_due first for the store and then for the donation.
 * _show_prompt runs the dialog, reloads the settings and records the showing, which in turn feeds
 * the limits that _is_due checks. The settings keys built by key_of are the shared state; only the
 * open-prompt flag lives in memory.
 */
#include "ui/support_prompts.h"

#include "app_info.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/time_text.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/external_links.h"
#include "ui/icons.h"
#include "ui/responsive.h"
#include "ui/theme.h"
#include "util/json_text.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmoran {

namespace {

const Logger support_prompts_log(QStringLiteral("ui.support_prompts"));

constexpr ContentFitDialogPolicy PROMPT_FIT{480, 360, 520, 0.92, 0.9};
// The side margins are used twice, for the outer layout and in _choose_button_mode, which
// subtracts them from the dialog width. Keep both uses on these constants, or the choice is made
// for the wrong room.
constexpr int OUTER_LEFT = 20;
constexpr int OUTER_RIGHT = 20;
constexpr int FOOTER_SPACING = 10;

// The kind and the suffix form the stored key: "store" with "count" gives "store_prompt_count".
// Changing the pattern orphans every value already saved under it.
std::string key_of(const QString& kind, const char* suffix)
{
    return (kind + QLatin1String("_prompt_") + QLatin1String(suffix)).toStdString();
}

// A stored count: whole numbers only; anything else counts as 0.
qint64 whole_number(const SettingsRecord& settings, const std::string& key)
{
    const auto it = settings.find(key);
    // The test is on the stored JSON type, so even 3.0 counts as 0, as does a missing key.
    if (it == settings.end() || !it->is_number_integer())
        return 0;
    return it->get<qint64>();
}

std::optional<QDateTime> stored_time(const SettingsRecord& settings, const std::string& key)
{
    // A missing key and a value that is not a string both give no time, and callers treat that
    // like a time that was never recorded.
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string())
        return std::nullopt;
    return time_text::parse_utc(json::to_qstring(it->get<std::string>()));
}

// A press on a button that keeps the dialog from taking it as its default.
QPushButton* make_button(const QString& object_name, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(object_name);
    button->setMinimumHeight(38);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setDefault(false);
    // A push button inside a QDialog is auto-default unless told otherwise, and Enter could then
    // press the action without the user having chosen it.
    button->setAutoDefault(false);
    return button;
}

} // namespace

// --- Dialog ------------------------------------------------------------------------------------------

SupportPromptDialog::SupportPromptDialog(const QString& prompt_kind, QWidget* parent)
    : QDialog(parent)
    , _kind(prompt_kind == QLatin1String("store") ? QStringLiteral("store") : QStringLiteral("donate"))
{
    // _kind is already narrowed here: anything but "store" became "donate", so the text keys built
    // from it below belong to one of these two families.
    setObjectName(QStringLiteral("supportPromptDialog"));
    setModal(true);
    setWindowTitle(tr_key(QStringLiteral("app_title")));
    apply_dialog_icon(this);
    setProperty("disableWindowPlacementPersistence", true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(OUTER_LEFT, 20, OUTER_RIGHT, 18);
    outer->setSpacing(16);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("supportPromptCard"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(20, 18, 20, 20);
    card_layout->setSpacing(10);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 2);
    header->setSpacing(12);
    auto* badge = new QFrame(card);
    badge->setObjectName(QStringLiteral("supportPromptIconBadge"));
    badge->setFixedSize(40, 40);
    auto* badge_layout = new QVBoxLayout(badge);
    badge_layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(badge);
    icon->setObjectName(QStringLiteral("supportPromptIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(build_stroke_pixmap(_kind == QLatin1String("store") ? QStringLiteral("star") : QStringLiteral("donate"),
                                        ThemeManager::get(QStringLiteral("accent")), 16, 1.8));
    badge_layout->addWidget(icon, 0, Qt::AlignCenter);
    header->addWidget(badge, 0, Qt::AlignVCenter);
    auto* eyebrow = new QLabel(tr_key(_kind + QStringLiteral("_prompt_eyebrow")), card);
    eyebrow->setObjectName(QStringLiteral("supportPromptEyebrow"));
    eyebrow->setWordWrap(true);
    eyebrow->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(eyebrow, 1);
    // The header layout was created without a parent; this call makes the card's layout its owner.
    card_layout->addLayout(header);

    auto* title = new QLabel(tr_key(_kind + QStringLiteral("_prompt_title")), card);
    title->setObjectName(QStringLiteral("supportPromptTitle"));
    title->setWordWrap(true);
    card_layout->addWidget(title);
    auto* body = new QLabel(tr_key(_kind + QStringLiteral("_prompt_body")), card);
    body->setObjectName(QStringLiteral("supportPromptBody"));
    body->setWordWrap(true);
    card_layout->addWidget(body);
    outer->addWidget(card);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("supportPromptDivider"));
    divider->setFixedHeight(1);
    outer->addWidget(divider);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("supportPromptFooter"));
    _footer_grid = new QGridLayout(footer);
    _footer_grid->setContentsMargins(0, 0, 0, 0);
    _footer_grid->setSpacing(FOOTER_SPACING);
    _primary = make_button(QStringLiteral("supportPromptPrimaryButton"), footer);
    _primary->setText(tr_key(_kind + QStringLiteral("_prompt_action")));
    _secondary = make_button(QStringLiteral("supportPromptSecondaryButton"), footer);
    _secondary->setText(tr_key(QStringLiteral("support_prompt_later")));
    // The dialog's result carries the answer: the default prompt runner turns Accepted into true
    // and everything else, including Escape, into false.
    connect(_primary, &QPushButton::clicked, this, &QDialog::accept);
    connect(_secondary, &QPushButton::clicked, this, &QDialog::reject);
    outer->addWidget(footer);
    // The buttons are not in the grid until this call places them. _button_mode is still empty, so
    // the early return in _apply_button_mode cannot skip it.
    _apply_button_mode(_choose_button_mode(PROMPT_FIT.width_for(this)));
}

// Compares what both buttons and the gap need with the width inside the margins. A 480 wide dialog
// leaves 440: buttons of 200 and 180 need 390 with the gap of 10 and stay side by side, while 240
// and 200 need 450 and are stacked.
QString SupportPromptDialog::_choose_button_mode(int dialog_width) const
{
    const int room = std::max(1, dialog_width - OUTER_LEFT - OUTER_RIGHT);
    const auto need_of = [](const QPushButton* button) {
        return std::max(button->sizeHint().width(), button->minimumSizeHint().width());
    };
    const int need = need_of(_primary) + need_of(_secondary) + _footer_grid->horizontalSpacing();
    return need <= room ? QStringLiteral("wide") : QStringLiteral("stacked");
}

void SupportPromptDialog::_apply_button_mode(const QString& mode)
{
    if (mode == _button_mode)
        return;
    _button_mode = mode;
    // This only takes the buttons out of the layout; they remain children of the footer and are
    // placed again below.
    _footer_grid->removeWidget(_primary);
    _footer_grid->removeWidget(_secondary);
    // A grid keeps a column's minimum width and stretch after its items leave. Without this reset,
    // going from wide to stacked would leave an empty second column taking its share of the width.
    for (int column = 0; column < 2; ++column) {
        _footer_grid->setColumnMinimumWidth(column, 0);
        _footer_grid->setColumnStretch(column, 0);
    }
    if (mode == QLatin1String("wide")) {
        // Both columns get the larger of the two minimums and equal stretch, so the buttons come
        // out equally wide.
        const int minimum = std::max(_primary->minimumSizeHint().width(), _secondary->minimumSizeHint().width());
        for (int column = 0; column < 2; ++column) {
            _footer_grid->setColumnMinimumWidth(column, minimum);
            _footer_grid->setColumnStretch(column, 1);
        }
        _footer_grid->addWidget(_secondary, 0, 0);
        _footer_grid->addWidget(_primary, 0, 1);
    } else {
        _footer_grid->setColumnStretch(0, 1);
        _footer_grid->addWidget(_primary, 0, 0);
        _footer_grid->addWidget(_secondary, 1, 0);
    }
    _footer_grid->invalidate();
}

// The button mode affects the height and depends on the width, so it is set before the policy is
// applied. If the policy settles on another width, the mode is chosen again for that width and the
// policy applied once more; there is no third pass, so the work is bounded.
void SupportPromptDialog::fit_to_content()
{
    const int width = PROMPT_FIT.width_for(this);
    _apply_button_mode(_choose_button_mode(width));
    const QSize fitted = PROMPT_FIT.apply(this, width);
    if (fitted.width() != width) {
        _apply_button_mode(_choose_button_mode(fitted.width()));
        PROMPT_FIT.apply(this, fitted.width());
    }
}

void SupportPromptDialog::showEvent(QShowEvent* event)
{
    // Fitting comes before centring because the position depends on the final size. The focus goes
    // to the later button at the end, so pressing Space declines instead of accepting.
    fit_to_content();
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    _secondary->setFocus(Qt::OtherFocusReason);
}

// --- Manager -----------------------------------------------------------------------------------------

SupportPromptManager::SupportPromptManager(QWidget* parent)
    : _parent(parent)
    , _run_prompt([](const QString& kind, QWidget* owner) {
        // exec runs a nested event loop, so _show_prompt stays on the stack until the dialog
        // closes, while the rest of the application can still run code.
        SupportPromptDialog dialog(kind, owner);
        return dialog.exec() == QDialog::Accepted;
    })
    , _now([] { return QDateTime::currentDateTimeUtc(); })
{
}

// Changes only the record it is given; the caller has to save it. Both the new start and the age
// of the cycle come from the `now` passed in.
void SupportPromptManager::_normalize_cycle(SettingsRecord& settings, const QString& kind, const QDateTime& now)
{
    const std::optional<QDateTime> start = stored_time(settings, key_of(kind, "cycle_started_at"));
    const std::string now_text = json::to_utf8(time_text::format_utc(now));
    if (!start) {
        // A start that does not read begins a cycle without clearing what was counted.
        settings[key_of(kind, "cycle_started_at")] = now_text;
        // Writing the counts back through whole_number also turns missing or unusable values into
        // a stored 0.
        settings[key_of(kind, "count")] = whole_number(settings, key_of(kind, "count"));
        settings[key_of(kind, "shown_count")] = whole_number(settings, key_of(kind, "shown_count"));
        return;
    }
    // The limit is 30 * 86400 = 2592000 seconds, and reaching it exactly starts a new cycle. The
    // shared support_prompt_ values and store_prompt_completed are deliberately not part of the
    // reset.
    if (start->secsTo(now) >= qint64(PROMPT_RESET_DAYS) * 86400) {
        settings[key_of(kind, "cycle_started_at")] = now_text;
        settings[key_of(kind, "count")] = 0;
        settings[key_of(kind, "last_shown_at")] = "";
        settings[key_of(kind, "shown_count")] = 0;
    }
}

bool SupportPromptManager::_is_due(const SettingsRecord& settings, const QString& kind,
                                   const std::array<int, 3>& thresholds)
{
    // This flag is not cleared by a new cycle, so an accepted rating prompt stays settled while
    // the donation prompt has no such end.
    if (kind == QLatin1String("store")) {
        const auto completed = settings.find("store_prompt_completed");
        if (completed != settings.end() && completed->is_boolean() && completed->get<bool>())
            return false;
    }
    const qint64 shown = whole_number(settings, key_of(kind, "shown_count"));
    // Besides limiting a cycle to three showings, this keeps the index into the three thresholds
    // below in range.
    if (shown >= 3)
        return false;
    const qint64 count = whole_number(settings, key_of(kind, "count"));
    const qint64 last_count = whole_number(settings, "support_prompt_last_shown_count");
    // With both cycles running together, a store prompt at 16 holds the donation back until 48,
    // where 48 - 16 = 32 is no longer below the limit. A donation prompt at 48 likewise lets the
    // store's second one through at 80.
    if (last_count > 0 && count - last_count < PROMPT_SHARED_COOLDOWN_ACTIONS) {
        // Only a prompt of the kind's current cycle holds it back: a count stored in an earlier
        // cycle may be far above anything the new cycle reaches.
        const std::optional<QDateTime> last_at = stored_time(settings, "support_prompt_last_shown_at");
        const std::optional<QDateTime> start = stored_time(settings, key_of(kind, "cycle_started_at"));
        if (last_at && start && *last_at >= *start)
            return false;
    }
    // The number of showings picks the threshold: after one store prompt the count must reach 80.
    // The lower bound of 0 covers a negative stored value.
    return count >= thresholds[static_cast<std::size_t>(std::max<qint64>(0, shown))];
}

void SupportPromptManager::record_interaction(const QString& action_name)
{
    if (!COUNTED_ACTIONS.contains(action_name) || _prompt_open)
        return;
    SettingsRecord settings = load_settings();
    const QDateTime now = _now();
    // Renewing comes before counting, so the action that starts a new cycle is counted in it as 1.
    _normalize_cycle(settings, QStringLiteral("store"), now);
    _normalize_cycle(settings, QStringLiteral("donate"), now);
    for (const char* kind : {"store", "donate"}) {
        const std::string key = key_of(QString::fromLatin1(kind), "count");
        settings[key] = whole_number(settings, key) + 1;
    }
    // The counts must be on disk before a prompt runs, because _show_prompt loads the settings
    // afresh and would otherwise write back the old ones.
    save_settings(settings);

    // The store comes first, and the donation is only considered when the store is not due, which
    // keeps it to one prompt per action.
    if (_is_due(settings, QStringLiteral("store"), STORE_PROMPT_THRESHOLDS))
        _show_prompt(QStringLiteral("store"));
    else if (_is_due(settings, QStringLiteral("donate"), DONATE_PROMPT_THRESHOLDS))
        _show_prompt(QStringLiteral("donate"));
}

void SupportPromptManager::_show_prompt(const QString& kind)
{
    _prompt_open = true;
    // The destructor clears the flag on every way out, an exception included. Otherwise
    // record_interaction would ignore all further actions.
    struct CloseMark {
        bool& open;
        ~CloseMark() { open = false; }
    } close_mark{_prompt_open};

    const bool accepted = _run_prompt(kind, _parent);

    // Loaded again because other code may have saved settings while the prompt was open; writing
    // an older copy would undo that.
    SettingsRecord settings = load_settings();
    const std::string now_text = json::to_utf8(time_text::format_utc(_now()));
    settings[key_of(kind, "last_shown_at")] = now_text;
    settings[key_of(kind, "shown_count")] = whole_number(settings, key_of(kind, "shown_count")) + 1;
    // Declined prompts are recorded too. This kind's count becomes the mark from which _is_due
    // measures the shared cooldown for both kinds.
    settings["support_prompt_last_shown_count"] = whole_number(settings, key_of(kind, "count"));
    settings["support_prompt_last_shown_at"] = now_text;
    if (accepted && kind == QLatin1String("store"))
        settings["store_prompt_completed"] = true;
    // Saved before a link is opened, so the showing is recorded whatever becomes of the link.
    save_settings(settings);

    if (!accepted)
        return;
    if (kind == QLatin1String("store")) {
        // The review deep link has its own scheme, which the link rule refuses here; the store's
        // web page is the fall-back.
        if (!open_external_link(QUrl(QString::fromUtf8(app_info::MICROSOFT_STORE_REVIEW_URL))))
            open_external_link(QUrl(QString::fromUtf8(app_info::MICROSOFT_STORE_WEB_URL)));
    } else if (!open_external_link(QUrl(QString::fromUtf8(app_info::DONATE_URL)))) {
        support_prompts_log.info(QStringLiteral("The donation page could not be opened"));
    }
}

} // namespace velmoran
