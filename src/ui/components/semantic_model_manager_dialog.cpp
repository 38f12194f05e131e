#include "ui/components/semantic_model_manager_dialog.h"

#include <QPointer>

namespace velmoran {

namespace {

SemanticModelManagerFactory& factory()
{
    static SemanticModelManagerFactory instance;
    return instance;
}

QPointer<SemanticModelManagerDialog>& shared_dialog()
{
    static QPointer<SemanticModelManagerDialog> dialog;
    return dialog;
}

} // namespace

SemanticModelManagerDialog* get_semantic_model_manager_dialog()
{
    if (!shared_dialog() && factory())
        shared_dialog() = factory()();
    return shared_dialog();
}

SemanticModelManagerDialog* existing_semantic_model_manager_dialog()
{
    return shared_dialog();
}

void set_semantic_model_manager_factory(SemanticModelManagerFactory make)
{
    factory() = std::move(make);
    shared_dialog() = nullptr;
}

} // namespace velmoran
