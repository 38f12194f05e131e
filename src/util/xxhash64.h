#pragma once

#include <cstddef>
#include <cstdint>

namespace velmoran::hashing {

// XXH64 of `size` bytes with `seed`: a fixed, published algorithm, so a value written to disk by
// one process checks out in every other one on any machine of the same byte order.
std::uint64_t xxhash64(const void* data, std::size_t size, std::uint64_t seed = 0);

} // namespace velmoran::hashing
