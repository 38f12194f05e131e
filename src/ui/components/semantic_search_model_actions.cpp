// The model panel's secondary actions: the details toggle, switching semantic search off for the
// project, and the feedback mail of the header.

#include "ui/components/semantic_search_dialog.h"

#include "core/i18n.h"
#include "core/semantic_state.h"
#include "ui/components/semantic_beta.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

namespace velmoran {

void SemanticSearchDialog::_toggle_model_details()
{
    // The choice is remembered even when there are currently no details to show, and takes effect
    // once there are.
    _model_details_expanded = !_model_details_expanded;
    {
        // Without the blocker setChecked() would emit toggled() and could lead back into this
        // method.
        const QSignalBlocker blocker(manage_details_action);
        manage_details_action->setChecked(_model_details_expanded);
    }
    const bool visible = _show_model_details && _model_details_expanded;
    model_description->setVisible(visible);
    status_details_label->setVisible(visible);
    // The label names what the next click does, so it is the opposite of the present state.
    const QString text = i18n->t(_model_details_expanded ? QStringLiteral("hide_details") : QStringLiteral("show_details"));
    details_button->setText(text);
    manage_details_action->setText(text);
    // Showing or hiding the labels changes the height of the panel, so the column has to be
    // measured again.
    _schedule_config_geometry();
}

void SemanticSearchDialog::_disable_project()
{
    // Declining leaves everything untouched.
    if (!_ask_semantic_question(this, i18n->t(QStringLiteral("semantic_disable_project")),
                                i18n->t(QStringLiteral("semantic_disable_project_confirm"))))
        return;
    // The stored index stays on disk, and a build already under way is left to finish.
    SemanticStateService::disable_project(_project_id);
    // The window is refreshed last, once the project is switched off and its cards, filter and
    // snapshot are gone.
    _clear_result_cards(QString());
    _clear_source_filter(false);
    _clear_search_snapshot();
    _refresh_state();
}

void SemanticSearchDialog::_open_feedback_email()
{
    // Created on first use and owned by the window, so the connection is made only once. It hides
    // the message after 3.5 seconds.
    if (!_feedback_status_timer) {
        _feedback_status_timer = new QTimer(this);
        _feedback_status_timer->setSingleShot(true);
        _feedback_status_timer->setInterval(3500);
        connect(_feedback_status_timer, &QTimer::timeout, feedback_status_label, &QLabel::hide);
    }
    // On success a message left from an earlier attempt is removed at once.
    if (open_semantic_feedback()) {
        _feedback_status_timer->stop();
        feedback_status_label->hide();
        return;
    }
    const QString text = _semantic_text(*i18n, QStringLiteral("semantic_beta_feedback_copied"),
                                        QStringLiteral("copied_to_clipboard"));
    feedback_status_label->setText(text);
    feedback_status_label->setAccessibleName(text);
    feedback_status_label->show();
    // Starting a running timer restarts it, so a repeated message gets its full time.
    _feedback_status_timer->start();
}

} // namespace velmoran
