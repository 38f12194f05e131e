#pragma once

#include <QDialog>

#include <functional>

namespace velmoran {

// The process-wide dialog that installs, repairs and removes the embedding models. The settings
// page and the search windows reach it through get_semantic_model_manager_dialog().
class SemanticModelManagerDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    virtual void refresh() {}
    virtual void _sync_busy_controls() {}
    // Whether an install, repair or removal of a model runs now.
    virtual bool has_running_operation() const { return false; }

Q_SIGNALS:
    // After every finished model operation.
    void state_changed();
};

// The shared dialog, made on first use by the installed factory; none while no factory is
// installed (the model runtime is not part of this build yet).
SemanticModelManagerDialog* get_semantic_model_manager_dialog();
// The shared dialog when one was made and still exists; never makes one.
SemanticModelManagerDialog* existing_semantic_model_manager_dialog();
using SemanticModelManagerFactory = std::function<SemanticModelManagerDialog*()>;
void set_semantic_model_manager_factory(SemanticModelManagerFactory factory);

} // namespace velmoran
