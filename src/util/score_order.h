#pragma once

#include <QtGlobal>

#include <span>
#include <vector>

namespace velmoran {

// The positions of the `k` highest values, highest first; equal values (the two zeros among them)
// in the order of their positions. With a NaN among the values the order is a comparison sort's,
// which leaves the NaNs' places unspecified.
std::vector<qsizetype> top_positions(std::span<const double> values, qsizetype k);

} // namespace velmoran
