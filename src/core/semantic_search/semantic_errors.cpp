/*
 * Guards the optional callables, so that a long operation can be given an empty std::function, and
 * turns a true answer from the cancel callable into an exception that unwinds it.
 */
#include "core/semantic_search/semantic_errors.h"

namespace velmoran::semantic_search {

void report_progress(const ProgressCallback& progress, const QString& stage, int current, int total,
                     const QString& detail)
{
    if (progress)
        progress(stage, current, total, detail);
}

bool cancel_requested(const CancelCallback& cancel)
{
    return cancel && cancel();
}

void raise_if_cancelled(const CancelCallback& cancel, const QString& message)
{
    if (cancel_requested(cancel))
        throw SemanticSearchCancelled(message);
}

} // namespace velmoran::semantic_search
