// Page labels: the /PageLabels number tree and the labels formatted from its rules.

#include "fuzz_support.h"

#include "pdf/page_labels.h"

#include <algorithm>

using namespace velmoran;

// An input the PDF layer refuses ends quietly in with_document, so the checks below judge just the
// documents that open.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::with_document(data, size, [](const pdf::PdfDocument& document) {
        const std::vector<pdf::PageLabelRule> rules = document.page_label_rules();
        FUZZ_CHECK(static_cast<long long>(rules.size()) <= static_cast<long long>(document.page_count()) + 1);
        // Two rules with the same start page still pass, since is_sorted fails solely on a step
        // backwards.
        FUZZ_CHECK(std::is_sorted(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
            return a.start_page < b.start_page;
        }));
        for (const pdf::PageLabelRule& rule : rules)
            FUZZ_CHECK(rule.start_page >= 0 && rule.first_number >= 1);
        // A 25-page document gives indexes 0 to 9 and then 24.
        for (const int index : fuzz::sample_pages(document, 10)) {
            const QString label = document.page_label(index);
            // Both routes to a label must agree.
            FUZZ_CHECK(label == pdf::format_page_label(rules, index));
            FUZZ_CHECK(label.size() <= 200000);
        }
    });
    return 0;
}
