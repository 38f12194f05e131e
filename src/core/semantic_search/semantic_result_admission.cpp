#include "core/semantic_search/semantic_result_admission.h"

namespace velmoran::semantic_search {

std::vector<SemanticSearchResult> _admit_search_results(const SemanticAdmissionHandOver& hand_over,
                                                        const CancelCallback& cancel, const ProgressCallback& progress)
{
    (void)hand_over;
    raise_if_cancelled(cancel);
    report_progress(progress, QStringLiteral("search"), 100, 100, QStringLiteral("semantic_searching"));
    return {};
}

} // namespace velmoran::semantic_search
