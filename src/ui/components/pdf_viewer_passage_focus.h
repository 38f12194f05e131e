#pragma once

#include "core/semantic_open_target.h"
#include "core/text_unit.h"

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The passage matcher behind passage focus: it places a known passage among a page's text units by
// comparing case-folded letters and digits only. It prefers to place nothing over placing a passage
// in the wrong spot, so repeated or approximate hits are accepted only when they are unambiguous.
namespace velmoran {

// NFKC, full case folding, then letters and digits only.
QString _normalize_focus_text(const QString& text);

// The normalised characters of a unit list, one code point each, with the unit index each came
// from and an estimate of its position in the page's raw text.
struct FocusStream {
    std::u32string stream;
    std::vector<int> owners;
    std::vector<int> offsets;
};
FocusStream _focus_unit_stream_with_offsets(const TextUnits& units);

// Among repeated exact hits, the one nearest the anchor's recorded position; none when the anchor
// has no offset or the two nearest are tied.
std::optional<qsizetype> _anchored_exact_start(const TextUnits& units, const std::vector<int>& owners,
                                               const std::vector<int>& offsets, const std::vector<qsizetype>& starts,
                                               qsizetype needle_length, const PassageAnchor& anchor);

// 0, 1 or 2: how many of the anchor's contexts surround stream[start, end).
double _focus_context_score(const std::u32string& stream, qsizetype start, qsizetype end, const PassageAnchor& anchor);

// The first and last index into `units` of the passage, or none.
std::optional<std::pair<int, int>> _find_focus_unit_range(const TextUnits& units, const QString& passage,
                                                          const PassageAnchor& anchor = {});

} // namespace velmoran
