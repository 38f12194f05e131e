/*
 * Shows the progress of a semantic index job as a strip with an icon, texts, a progress bar and
 * two buttons. set_snapshot stores the newest state, hides the strip unless the job is live, sets
 * the bar and has retranslate_ui rebuild the texts from the stored copy, so a language change
 * needs no new snapshot. The width of the strip selects a layout of one or two rows, and the
 * progress column's least width follows both the layout and the metric text. The buttons only emit
 * signals; they change neither the job nor the strip.
 */
#include "ui/components/semantic_index_status.h"

#include "core/i18n.h"
#include "ui/components/adaptive_label.h"
#include "ui/icons.h"
#include "util/text.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmoran {

namespace {

const QString WIDE = QStringLiteral("wide");
// The progress column's least width in one row: its preferred width does not count there, so
// without a floor the stretching text column would take all of the row and hide the bar.
constexpr int WIDE_PROGRESS_MIN_WIDTH = 120;
const QString COMPACT = QStringLiteral("compact");
const QString SEPARATOR = QStringLiteral(" - ");

// The key's text, or nothing when the table has none for it.
QString optional_text(const QString& key)
{
    const QString value = tr_key(key);
    return value == key ? QString() : value;
}

QString fill(const QString& key, const text::Placeholders& values)
{
    const QString pattern = tr_key(key);
    // If the pattern cannot be filled, it is shown as it stands, so the label does not go blank.
    return text::format_named(pattern, values).value_or(pattern);
}

void ignore_preferred_width(QWidget* widget)
{
    // Ignored makes the layout disregard the widget's preferred width while still letting it grow.
    // The vertical policy is kept, so the height continues to follow the content.
    widget->setSizePolicy(QSizePolicy::Ignored, widget->sizePolicy().verticalPolicy());
}

} // namespace

// Builds the parts first and puts them into the grid through _apply_layout_mode, so both layouts
// share the same widgets. The strip starts hidden and appears with the first live snapshot.
SemanticIndexStatusStrip::SemanticIndexStatusStrip(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("semanticIndexStatusStrip"));
    setMinimumHeight(WIDE_MIN_HEIGHT);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    grid = new QGridLayout(this);
    grid->setContentsMargins(12, 8, 10, 8);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(7);

    icon_badge = new QFrame(this);
    icon_badge->setObjectName(QStringLiteral("semanticIndexIconBadge"));
    icon_badge->setFixedSize(36, 36);
    auto* badge_layout = new QVBoxLayout(icon_badge);
    badge_layout->setContentsMargins(0, 0, 0, 0);
    icon_label = new QLabel(icon_badge);
    icon_label->setObjectName(QStringLiteral("semanticIndexIcon"));
    icon_label->setAlignment(Qt::AlignCenter);
    icon_label->setPixmap(build_stroke_pixmap(QStringLiteral("semantic_search"), QStringLiteral("#4F46E5"), 18, 1.8));
    badge_layout->addWidget(icon_label, 0, Qt::AlignCenter);

    // The text and progress columns take the width the grid gives them: a long source title must
    // elide instead of pushing the buttons out of the toolbar.
    text_column = new QWidget(this);
    text_column->setObjectName(QStringLiteral("semanticIndexText"));
    text_column->setMinimumWidth(0);
    ignore_preferred_width(text_column);
    auto* text_layout = new QVBoxLayout(text_column);
    text_layout->setContentsMargins(0, 0, 0, 0);
    text_layout->setSpacing(2);
    // Elided like the detail line: a clipped title in a narrow toolbar would read as a fault.
    title_label = new AdaptiveLabel(QString(), 1, text_column);
    title_label->setObjectName(QStringLiteral("semanticIndexTitle"));
    title_label->setMinimumWidth(0);
    ignore_preferred_width(title_label);
    detail_label = new AdaptiveLabel(QString(), 1, text_column);
    detail_label->setObjectName(QStringLiteral("semanticIndexDetail"));
    detail_label->setMinimumWidth(72);
    ignore_preferred_width(detail_label);
    text_layout->addWidget(title_label);
    text_layout->addWidget(detail_label);

    progress_column = new QWidget(this);
    progress_column->setObjectName(QStringLiteral("semanticIndexProgress"));
    progress_column->setMinimumWidth(0);
    ignore_preferred_width(progress_column);
    auto* progress_layout = new QVBoxLayout(progress_column);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_layout->setSpacing(3);
    progress_bar = new QProgressBar(progress_column);
    progress_bar->setObjectName(QStringLiteral("semanticToolbarProgress"));
    progress_bar->setTextVisible(false);
    progress_bar->setFixedHeight(7);
    progress_bar->setMinimumWidth(72);
    metric_label = new QLabel(progress_column);
    metric_label->setObjectName(QStringLiteral("semanticIndexMetric"));
    metric_label->setTextFormat(Qt::PlainText);
    metric_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_layout->addWidget(progress_bar);
    progress_layout->addWidget(metric_label);

    open_button = new QPushButton(this);
    cancel_button = new QPushButton(this);
    for (QPushButton* button : {open_button, cancel_button}) {
        button->setProperty("secondary", true);
        // Keeps Return from triggering these buttons when the strip is placed inside a dialog.
        button->setDefault(false);
        button->setAutoDefault(false);
        button->setFixedHeight(32);
    }
    connect(open_button, &QPushButton::clicked, this, &SemanticIndexStatusStrip::open_requested);
    connect(cancel_button, &QPushButton::clicked, this, &SemanticIndexStatusStrip::_emit_cancel);

    // This call gives the parts their first grid cells. It has to come after they are created,
    // metric_label included, because the progress width is measured from that label. Later resizes
    // choose the mode by width.
    _apply_layout_mode(COMPACT);
    connect(&I18n::instance(), &I18n::language_changed, this, &SemanticIndexStatusStrip::retranslate_ui);
    retranslate_ui();
    hide();
}

// Short form of a duration: whole seconds below a minute, otherwise rounded minutes. Fractions are
// cut first, so 59.9 gives "59s"; 90 seconds are 1.5 minutes and give "2m", and 150 are 2.5 and
// also give "2m". Negative and non-finite values give "0s".
QString SemanticIndexStatusStrip::_short_duration(double seconds)
{
    const qint64 whole = std::isfinite(seconds) ? std::max<qint64>(0, static_cast<qint64>(seconds)) : 0;
    if (whole < 60)
        return QStringLiteral("%1s").arg(whole);
    // nearbyint follows the default rounding mode: halves go to the even number.
    return QStringLiteral("%1m").arg(static_cast<qint64>(std::nearbyint(double(whole) / 60.0)));
}

// Entry point for a new job state. An absent snapshot or a job that is no longer live hides the
// strip; the value is stored before that check, so later calls do not work from an outdated job.
void SemanticIndexStatusStrip::set_snapshot(const std::optional<SemanticIndexProgressSnapshot>& snapshot)
{
    _snapshot = snapshot;
    if (!snapshot || !is_live(snapshot->state)) {
        hide();
        return;
    }
    if (snapshot->total > 0) {
        // QProgressBar takes int values, so the total is capped at INT_MAX. The current count is
        // clamped into the same range, because the bar ignores a value outside it.
        const qint64 total = std::min<qint64>(snapshot->total, INT_MAX);
        progress_bar->setRange(0, static_cast<int>(total));
        progress_bar->setValue(static_cast<int>(std::clamp<qint64>(snapshot->current, 0, total)));
    } else {
        // An empty range makes the bar move without a value while the amount of work is unknown.
        progress_bar->setRange(0, 0);
    }
    // Texts are filled in before the strip is shown, so it does not appear with those of the
    // previous snapshot.
    retranslate_ui();
    show();
}

// Serves both language changes and new snapshots: it rebuilds the texts from _snapshot and leaves
// the bar alone. Without a snapshot the buttons are still translated and the job texts are
// emptied.
void SemanticIndexStatusStrip::retranslate_ui()
{
    open_button->setText(tr_key(QStringLiteral("semantic_background_open")));
    cancel_button->setText(tr_key(QStringLiteral("cancel")));
    if (!_snapshot) {
        title_label->setText(QString());
        detail_label->setText(QString());
        metric_label->clear();
        return;
    }
    const SemanticIndexProgressSnapshot& snapshot = *_snapshot;
    QString title;
    switch (snapshot.state) {
    case SemanticIndexJobState::CANCELLING:
        title = tr_key(QStringLiteral("semantic_operation_cancelling"));
        break;
    case SemanticIndexJobState::QUEUED:
        title = tr_key(QStringLiteral("semantic_background_queued"));
        break;
    default:
        // Counts appear in the title only when the total is known; otherwise the general running
        // text is used.
        title = snapshot.total > 0 ? fill(QStringLiteral("semantic_background_progress"),
                                          {{QStringLiteral("current"), QString::number(snapshot.current)},
                                           {QStringLiteral("total"), QString::number(snapshot.total)}})
                                   : tr_key(QStringLiteral("semantic_background_running"));
        break;
    }
    title_label->setText(title);

    QStringList detail;
    // The stage name becomes part of a translation key: a stage "load" looks up
    // "semantic_progress_load". A stage without a translation is left out, so its raw name does
    // not reach the user.
    if (const QString stage = text::strip(snapshot.stage); !stage.isEmpty()) {
        if (const QString stage_text = optional_text(QStringLiteral("semantic_progress_") + stage); !stage_text.isEmpty())
            detail << stage_text;
    }
    if (const QString own = text::strip(snapshot.detail); !own.isEmpty())
        detail << own;
    // Joining a list puts the separator between entries only, so a lone stage or detail carries no
    // stray dash.
    detail_label->setText(detail.join(SEPARATOR));

    QStringList metric;
    if (snapshot.total > 0) {
        // Clamping keeps the percentage within 0 to 100 even if the count overshoots. 1 of 3 reads
        // 33%, and 5 of 8 is 62.5, which the default rounding mode takes to the even 62%.
        const qint64 current = std::clamp<qint64>(snapshot.current, 0, snapshot.total);
        const double percent = std::nearbyint(double(current) / double(snapshot.total) * 100.0);
        metric << QString::number(static_cast<qint64>(percent)) + QLatin1Char('%');
    }
    // The estimate is a range, so it is shown only when both ends are known. Bounds of 45 and 130
    // seconds are filled in as "45s" and "2m".
    if (snapshot.eta_min_seconds && snapshot.eta_max_seconds)
        metric << fill(QStringLiteral("semantic_background_eta"),
                       {{QStringLiteral("minimum"), _short_duration(double(*snapshot.eta_min_seconds))},
                        {QStringLiteral("maximum"), _short_duration(double(*snapshot.eta_max_seconds))}});
    metric_label->setText(metric.join(SEPARATOR));
    // The metric text may have changed its width, and the column's minimum has to follow.
    _sync_progress_width();
}

void SemanticIndexStatusStrip::_sync_progress_width()
{
    // In one row the column must hold the whole metric text: a hint of 95 gives 120, one of 160
    // gives 160. In the compact layout the open button occupies column 2, so the minimum goes back
    // to 0.
    const int least = _layout_mode == WIDE ? std::max(WIDE_PROGRESS_MIN_WIDTH, metric_label->sizeHint().width()) : 0;
    if (grid->columnMinimumWidth(2) != least)
        grid->setColumnMinimumWidth(2, least);
}

void SemanticIndexStatusStrip::_emit_cancel()
{
    // The strip keeps its look: the coordinator's cancelling and cancelled snapshots change it.
    if (_snapshot)
        Q_EMIT cancel_requested(_snapshot->project_id, to_string(_snapshot->model_code));
}

void SemanticIndexStatusStrip::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // A width equal to COMPACT_BELOW_WIDTH already counts as wide.
    _apply_layout_mode(event->size().width() < COMPACT_BELOW_WIDTH ? COMPACT : WIDE);
}

// Moves the existing widgets between one row of five columns and two rows of four columns. Calling
// it with the current mode does nothing, so resizeEvent can call it on each resize.
void SemanticIndexStatusStrip::_apply_layout_mode(const QString& mode)
{
    if (mode == _layout_mode)
        return;
    // Set before the rest, because _sync_progress_width further down reads it to choose the column
    // minimum.
    _layout_mode = mode;
    // Only the grid places are given up; the widgets keep their parent and state.
    for (QWidget* part : {static_cast<QWidget*>(icon_badge), text_column, progress_column,
                          static_cast<QWidget*>(open_button), static_cast<QWidget*>(cancel_button)})
        grid->removeWidget(part);
    for (int column = 0; column < 5; ++column)
        grid->setColumnStretch(column, 0);
    if (mode == WIDE) {
        grid->addWidget(icon_badge, 0, 0, Qt::AlignVCenter);
        grid->addWidget(text_column, 0, 1);
        grid->addWidget(progress_column, 0, 2);
        grid->addWidget(open_button, 0, 3);
        grid->addWidget(cancel_button, 0, 4);
        setMinimumHeight(WIDE_MIN_HEIGHT);
    } else {
        grid->addWidget(icon_badge, 0, 0, Qt::AlignVCenter);
        // The text spans columns 1 to 3 beside the icon. In the second row the progress takes
        // columns 0 and 1, so it grows with the stretching column 1 while the buttons keep their
        // width.
        grid->addWidget(text_column, 0, 1, 1, 3);
        grid->addWidget(progress_column, 1, 0, 1, 2);
        grid->addWidget(open_button, 1, 2);
        grid->addWidget(cancel_button, 1, 3);
        setMinimumHeight(COMPACT_MIN_HEIGHT);
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 0);
    _sync_progress_width();
    grid->invalidate();
    grid->activate();
    // Tells the surrounding layout to ask for the size again, as the two modes need different
    // heights.
    updateGeometry();
}

} // namespace velmoran
