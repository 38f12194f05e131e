#pragma once

#include "core/semantic_navigation.h"

#include <QDialog>
#include <QVariantMap>

#include <functional>

namespace velmoran {

// What the workspace needs of the semantic search window: a non-modal top-level dialog for one
// project that no widget owns. The workspace deletes it once its `finished` signal arrives.
class SemanticSearchWindow : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

    virtual qint64 project_id() const = 0;
    // True while a search, a result page or a refinement runs or its result has not been shown.
    virtual bool has_active_search() const = 0;
    // True while a close waits for the window's workers.
    virtual bool _close_pending() const = 0;
    // Stops the window's own threads within one deadline; true when all stopped.
    virtual bool shutdown_workers(int timeout_ms = 3000) = 0;

Q_SIGNALS:
    void open_result_requested(const velmoran::SemanticOpenTarget& target);
    void open_note_result_requested(const QVariantMap& result);
};

// Builds the search window for a project, owned by `owner`. Empty until the window is installed;
// the workspace keeps its entry disabled while it is.
using SemanticSearchWindowFactory = std::function<SemanticSearchWindow*(qint64 project_id, QWidget* owner)>;
SemanticSearchWindowFactory& semantic_search_window_factory();

// Builds the modal beta notice with `parent` as its parent; the caller runs it with exec() and
// owns it. Empty: there is no notice to show.
using SemanticBetaNoticeFactory = std::function<QDialog*(QWidget* parent)>;
SemanticBetaNoticeFactory& semantic_beta_notice_factory();

} // namespace velmoran
