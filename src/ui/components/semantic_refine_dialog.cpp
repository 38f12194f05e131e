/*
 * Builds a window-modal query dialog and turns its input and button clicks into signals, while a
 * caller drives its state through the setters. Two flags carry that state: _busy for a running
 * refinement and _cancel_pending for a cancel already asked for; the second is set only while the
 * first holds. set_busy switches the widgets between the idle and running forms, set_progress and
 * set_counts write the status line, and set_busy(false) ends both states. Closing by button,
 * Escape or window frame passes through _cancel_or_close during a run, so the dialog stays open
 * until the run is reported as over.
 */
#include "ui/components/semantic_refine_dialog.h"

#include "core/i18n.h"
#include "ui/app_icon.h"
#include "util/text.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace velmoran {

namespace {

constexpr int INITIAL_WIDTH = 560;
constexpr int INITIAL_HEIGHT = 276;
constexpr int MIN_WIDTH = 420;
constexpr int MIN_HEIGHT = 238;
constexpr int BUTTON_MIN_HEIGHT = 36;

// Plain text matters here because the status label shows details passed in from outside; with
// automatic format detection, markup in them would be rendered instead of shown.
QLabel* muted_label(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("semanticMutedLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The property name is set to true as a dynamic property, which gives a style sheet something to
// match; callers choose the button's look through it.
QPushButton* row_button(const char* property, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setProperty(property, true);
    button->setMinimumHeight(BUTTON_MIN_HEIGHT);
    // Return in the editor belongs to the editor alone: a default button would apply a
    // one-character query the apply button refuses.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

} // namespace

SemanticRefineDialog::SemanticRefineDialog(QWidget* parent, I18n* translator)
    : QDialog(parent), _translator(translator ? translator : &I18n::instance())
{
    setObjectName(QStringLiteral("semanticRefineDialog"));
    setProperty("windowPlacementKey", QStringLiteral("semantic_refine"));
    setWindowModality(Qt::WindowModal);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);
    apply_dialog_icon(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(12);

    title_label = new QLabel(this);
    title_label->setObjectName(QStringLiteral("settingsPageTitle"));
    title_label->setTextFormat(Qt::PlainText);
    layout->addWidget(title_label);

    help_label = muted_label(this);
    layout->addWidget(help_label);

    query_input = new QLineEdit(this);
    query_input->setObjectName(QStringLiteral("dialogLineEdit"));
    // The limit counts the raw text with its surrounding spaces, and QLineEdit cuts longer text
    // from set_query to it as well.
    query_input->setMaxLength(MAX_QUERY_LENGTH);
    layout->addWidget(query_input);

    status_label = muted_label(this);
    layout->addWidget(status_label);

    progress = new QProgressBar(this);
    progress->setProperty("semanticProgress", true);
    progress->setTextVisible(false);
    // A range of 0 to 0 puts QProgressBar into its moving busy display, the right start while no
    // total is known.
    progress->setRange(0, 0);
    progress->hide();
    layout->addWidget(progress);

    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    clear_button = row_button("secondary", this);
    cancel_button = row_button("secondary", this);
    apply_button = row_button("semanticPrimary", this);
    buttons->addWidget(clear_button);
    buttons->addWidget(cancel_button);
    buttons->addWidget(apply_button);
    layout->addLayout(buttons);

    connect(query_input, &QLineEdit::textChanged, this, &SemanticRefineDialog::_sync_apply);
    // Return reaches _apply without going through the button, so _apply has to repeat the button's
    // conditions itself.
    connect(query_input, &QLineEdit::returnPressed, this, &SemanticRefineDialog::_apply);
    connect(clear_button, &QPushButton::clicked, this, &SemanticRefineDialog::clear_requested);
    connect(cancel_button, &QPushButton::clicked, this, &SemanticRefineDialog::_cancel_or_close);
    connect(apply_button, &QPushButton::clicked, this, &SemanticRefineDialog::_apply);
    connect(_translator, &I18n::language_changed, this, &SemanticRefineDialog::retranslate_ui);

    // The widgets have no texts until this call. _sync_apply must also run once by hand, because
    // textChanged has not fired yet and the apply button would start enabled on an empty query.
    retranslate_ui();
    _sync_apply();
}

QString SemanticRefineDialog::_tr(const char* key) const
{
    return _translator->t(QString::fromLatin1(key));
}

// Can be called at any time, since it picks the cancel button's text from the two state flags. The
// status line is left as it is: its text comes from the arguments of the last status call, which
// are not kept.
void SemanticRefineDialog::retranslate_ui()
{
    const QString title = _tr("semantic_refine_within_results");
    setWindowTitle(title);
    title_label->setText(title);
    help_label->setText(_tr("semantic_refine_within_help"));
    query_input->setPlaceholderText(_tr("semantic_refine_placeholder"));
    clear_button->setText(_tr("semantic_clear_refinement"));
    // Tested before _busy because both flags are set while a cancel is pending.
    if (_cancel_pending) {
        cancel_button->setText(_tr("semantic_operation_cancelling"));
    } else if (_busy) {
        QString text = _tr("semantic_cancel_refinement");
        // An empty text or the key itself coming back counts as a missing translation, and the
        // general cancel text is used instead.
        if (text.isEmpty() || text == QLatin1String("semantic_cancel_refinement"))
            text = _tr("cancel");
        cancel_button->setText(text);
    } else {
        cancel_button->setText(_tr("close_dialog"));
    }
    apply_button->setText(_tr("semantic_apply_refinement"));
}

void SemanticRefineDialog::set_query(const QString& query)
{
    // A changed text emits textChanged, which brings the apply button up to date; selecting it all
    // lets the next keystroke replace it.
    query_input->setText(query);
    query_input->selectAll();
}

void SemanticRefineDialog::set_counts(int visible, int total)
{
    // If the pattern can't be filled in, it is shown with its placeholders rather than leaving the
    // line empty.
    const QString pattern = _tr("semantic_refined_result_count");
    status_label->setText(text::format_named(pattern, {{QStringLiteral("count"), QString::number(visible)},
                                                       {QStringLiteral("total"), QString::number(total)}})
                              .value_or(pattern));
}

void SemanticRefineDialog::set_progress(const QString& stage, qint64 current, qint64 total, const QString& detail)
{
    // Negative input counts as 0 and current is capped at total, so 12 of 10 is shown as 10/10. A
    // total of 0 means unknown: no count is shown and the bar goes back to its busy display.
    current = std::max<qint64>(current, 0);
    total = std::max<qint64>(total, 0);
    QString count_text;
    if (total > 0) {
        current = std::min(current, total);
        // The bar works in ints; a total past their range is scaled down together with current.
        const qint64 scale = total > INT_MAX ? total / INT_MAX + 1 : 1;
        // For a total of 5000000000 the scale is 5000000000 / 2147483647 + 1 = 3, so the bar runs
        // to 1666666666. The count text below keeps the unscaled numbers.
        progress->setRange(0, static_cast<int>(total / scale));
        progress->setValue(static_cast<int>(current / scale));
        count_text = QString::number(current) + QLatin1Char('/') + QString::number(total);
    } else {
        progress->setRange(0, 0);
    }

    const QString stage_key = QStringLiteral("semantic_progress_") + stage;
    QString stage_text = _translator->t(stage_key);
    // An empty stage or one without a translation falls back to the dialog's title text, so the
    // status line still has a beginning.
    if (stage.isEmpty() || stage_text.isEmpty() || stage_text == stage_key)
        stage_text = _tr("semantic_refine_within_results");

    // The service names its own steps by identifiers ("semantic_refining"); such a detail is
    // shown by its translation, or left out, never as the bare identifier.
    QString detail_text = detail.trimmed();
    static const QRegularExpression identifier(QStringLiteral("^semantic_[a-z0-9_]+$"));
    if (identifier.match(detail_text).hasMatch()) {
        const QString translated = _translator->t(detail_text);
        // The translator handing back the key unchanged is taken as a missing translation.
        detail_text = translated == detail_text ? QString() : translated;
    }

    QStringList parts;
    // Empty parts are skipped so that no separator is left dangling: a stage with 3 of 10 and no
    // detail gives the stage text, " - " and "3/10".
    for (const QString& part : {stage_text, count_text, detail_text})
        if (!part.isEmpty())
            parts.append(part);
    status_label->setText(parts.join(QStringLiteral(" - ")));
}

// The flags come first because retranslate_ui reads them, and _sync_apply comes last because it
// reads whether query_input is enabled. Calling this with true during a pending cancel keeps the
// cancel button disabled.
void SemanticRefineDialog::set_busy(bool busy)
{
    _busy = busy;
    if (!busy)
        _cancel_pending = false;
    query_input->setEnabled(!busy);
    clear_button->setEnabled(!busy);
    cancel_button->setEnabled(!_cancel_pending);
    progress->setVisible(busy);
    retranslate_ui();
    _sync_apply();
}

// Only changes the display and emits nothing, so the owner of the run can call it for a cancel
// started elsewhere. It does nothing when idle, which keeps a pending cancel tied to a run.
void SemanticRefineDialog::set_cancelling()
{
    if (!_busy)
        return;
    _cancel_pending = true;
    cancel_button->setEnabled(false);
    const QString text = _tr("semantic_operation_cancelling");
    cancel_button->setText(text);
    status_label->setText(text);
}

void SemanticRefineDialog::_cancel_or_close()
{
    if (!_busy) {
        close();
        return;
    }
    if (_cancel_pending)
        return;
    // The pending flag is set before the signal goes out, so a further close attempt, even from
    // within a connected slot, returns above and one run gets one request.
    set_cancelling();
    Q_EMIT cancel_requested();
}

// QDialog calls this for Escape. During a run the base version is skipped, since it would hide the
// dialog.
void SemanticRefineDialog::reject()
{
    if (_busy) {
        _cancel_or_close();
        return;
    }
    QDialog::reject();
}

void SemanticRefineDialog::closeEvent(QCloseEvent* event)
{
    if (_busy) {
        _cancel_or_close();
        // Without ignoring the event the window would close although the run has not ended yet.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void SemanticRefineDialog::_sync_apply()
{
    // Spaces around the query do not count: " a " trims to one character and keeps the button
    // disabled. A disabled input also disables it, which blocks a second run during the first.
    apply_button->setEnabled(query_input->isEnabled() && query_input->text().trimmed().size() >= MIN_QUERY_LENGTH);
}

void SemanticRefineDialog::_apply()
{
    const QString query = query_input->text().trimmed();
    if (query.size() < MIN_QUERY_LENGTH || !apply_button->isEnabled())
        return;
    // Listeners get the trimmed query, while the input keeps the text as typed.
    Q_EMIT apply_requested(query);
}

} // namespace velmoran
