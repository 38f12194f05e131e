/*
 * Shows the progress of one semantic index build as a single row of labels, a bar and two buttons.
 * The owner pushes snapshots into set_snapshot; a live one is stored and drawn, while an empty or
 * finished one clears the stored copy and hides the row. The buttons only emit signals, so opening
 * the search and stopping the build are left to whoever is connected.
 */
#include "ui/components/semantic_index_status_strip.h"

#include "core/i18n.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace velmoran {

namespace {

QString tr_key(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

} // namespace

SemanticIndexStatusStrip::SemanticIndexStatusStrip(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("semanticIndexStatusStrip"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    title_label = new QLabel(this);
    detail_label = new QLabel(this);
    percent_label = new QLabel(this);
    for (QLabel* label : {title_label, detail_label, percent_label})
        label->setTextFormat(Qt::PlainText);
    progress_bar = new QProgressBar(this);
    progress_bar->setTextVisible(false);
    progress_bar->setFixedHeight(6);
    progress_bar->setMaximumWidth(160);
    open_button = new QPushButton(this);
    open_button->setProperty("secondary", true);
    cancel_button = new QPushButton(this);
    cancel_button->setProperty("secondary", true);
    layout->addWidget(title_label);
    layout->addWidget(detail_label, 1);
    layout->addWidget(progress_bar);
    layout->addWidget(percent_label);
    layout->addWidget(open_button);
    layout->addWidget(cancel_button);
    connect(open_button, &QPushButton::clicked, this, &SemanticIndexStatusStrip::open_requested);
    // The ids come from the stored snapshot, so the request names the build on screen.
    connect(cancel_button, &QPushButton::clicked, this, [this] {
        if (_snapshot)
            Q_EMIT cancel_requested(_snapshot->project_id, to_string(_snapshot->model_code));
    });
    retranslate_ui();
    hide();
}

void SemanticIndexStatusStrip::retranslate_ui()
{
    title_label->setText(tr_key("semantic_index_status_title"));
    open_button->setText(tr_key("open"));
    cancel_button->setText(tr_key("cancel"));
}

void SemanticIndexStatusStrip::set_snapshot(const std::optional<SemanticIndexProgressSnapshot>& snapshot)
{
    if (!snapshot || !is_live(snapshot->state)) {
        _snapshot.reset();
        hide();
        return;
    }
    _snapshot = snapshot;
    QString detail = snapshot->stage;
    // The separator goes in only when stage and detail both have text.
    if (!snapshot->detail.isEmpty())
        detail = detail.isEmpty() ? snapshot->detail : detail + QStringLiteral(" · ") + snapshot->detail;
    detail_label->setText(detail);
    // Without a known total the range 0 to 0 makes Qt draw a busy bar; this branch also keeps the
    // divisions below from dividing by zero.
    if (snapshot->total <= 0) {
        progress_bar->setRange(0, 0);
        percent_label->clear();
    } else {
        // Both values round down: 2 of 3 sets the bar to 666 and the label to 66%.
        const qint64 current = std::clamp<qint64>(snapshot->current, 0, snapshot->total);
        progress_bar->setRange(0, 1000);
        progress_bar->setValue(static_cast<int>(current * 1000 / snapshot->total));
        percent_label->setText(QString::number(current * 100 / snapshot->total) + QLatin1Char('%'));
    }
    // While cancelling, the strip stays up but takes no second request.
    cancel_button->setEnabled(snapshot->state != SemanticIndexJobState::CANCELLING);
    show();
}

} // namespace velmoran
