#include "util/score_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace velmoran {

namespace {

// Below this many values a comparison sort is as quick as the radix passes' fixed cost.
constexpr std::size_t RADIX_MINIMUM = 1024;

std::vector<qsizetype> by_comparison(std::span<const double> values, qsizetype k)
{
    // Value and position side by side: the comparisons of a full sort stay in one array. The
    // order is total, so selecting then sorting gives what a partial sort gives.
    struct Ranked {
        qsizetype position;
        double value;
    };
    std::vector<Ranked> ranked(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ranked[i] = {qsizetype(i), values[i]};
    const auto better = [](const Ranked& a, const Ranked& b) {
        if (a.value != b.value)
            return a.value > b.value;
        return a.position < b.position;
    };
    if (k < qsizetype(ranked.size()))
        std::nth_element(ranked.begin(), ranked.begin() + k, ranked.end(), better);
    ranked.resize(std::size_t(k));
    std::sort(ranked.begin(), ranked.end(), better);
    std::vector<qsizetype> order(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i)
        order[i] = ranked[i].position;
    return order;
}

// Smaller for a larger value, so that keys in ascending order are values in descending order;
// both zeros get one key.
std::uint64_t descending_key(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value);
    constexpr std::uint64_t SIGN = std::uint64_t(1) << 63;
    const std::uint64_t ascending = (bits & SIGN) != 0 ? ~bits : bits | SIGN;
    return ~ascending;
}

// A stable least-significant-digit radix sort of the keys: positions start in order and every
// pass keeps the order of equal digits, so equal values stay in the order of their positions.
// Its cost is linear in the values, where a full comparison sort grows with n log n.
std::vector<qsizetype> by_radix(std::span<const double> values, qsizetype k)
{
    struct Item {
        std::uint64_t key;
        qsizetype position;
    };
    const std::size_t n = values.size();
    std::vector<Item> items(n);
    std::vector<Item> moved(n);
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = descending_key(values[i]);
        items[i] = {key, qsizetype(i)};
        for (std::size_t digit = 0; digit < 8; ++digit)
            ++counts[digit][(key >> (8 * digit)) & 0xFF];
    }
    for (std::size_t digit = 0; digit < 8; ++digit) {
        std::array<std::size_t, 256>& next = counts[digit];
        const unsigned shift = unsigned(8 * digit);
        // A digit every key shares (the sign and the exponent's high bits, mostly) moves nothing.
        if (next[(items[0].key >> shift) & 0xFF] == n)
            continue;
        std::size_t offset = 0;
        for (std::size_t& count : next)
            offset += std::exchange(count, offset);
        for (const Item& item : items)
            moved[next[(item.key >> shift) & 0xFF]++] = item;
        items.swap(moved);
    }
    std::vector<qsizetype> order(static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = items[i].position;
    return order;
}

} // namespace

std::vector<qsizetype> top_positions(std::span<const double> values, qsizetype k)
{
    k = std::clamp<qsizetype>(k, 0, qsizetype(values.size()));
    // The radix passes cost the same whatever `k`; selecting first is cheaper when few are asked.
    const bool radix = values.size() >= RADIX_MINIMUM && k >= qsizetype(values.size() / 4)
                       && std::none_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
    return radix ? by_radix(values, k) : by_comparison(values, k);
}

} // namespace velmoran
