/*
 * Hashes a byte range into 64 bits in one pass, without allocating or keeping state between calls.
 * Input of 32 bytes or more first runs through four parallel accumulators, which are then folded
 * into one value; shorter input starts from the seed alone. Both paths then add the length, absorb
 * the leftover bytes in ever smaller steps and end in a final scramble. Changing a constant,
 * rotation or step order changes the result, so stored hashes would no longer match.
 */
#include "util/xxhash64.h"

#include <cstring>

namespace velmoran::hashing {

namespace {

constexpr std::uint64_t P1 = 11400714785074694791ULL;
constexpr std::uint64_t P2 = 14029467366897019727ULL;
constexpr std::uint64_t P3 = 1609587929392839161ULL;
constexpr std::uint64_t P4 = 9650029242287828579ULL;
constexpr std::uint64_t P5 = 2870177450012600261ULL;

inline std::uint64_t rotl(std::uint64_t value, int bits)
{
    // Needs bits from 1 to 63: with 0 the right shift would be by 64, which is undefined.
    return (value << bits) | (value >> (64 - bits));
}

// The algorithm reads little-endian words; every machine the program runs on is little-endian.
inline std::uint64_t read64(const unsigned char* p)
{
    std::uint64_t value;
    // Copying bytes allows any alignment of p, which the tail steps and callers' buffers may not
    // provide.
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline std::uint32_t read32(const unsigned char* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline std::uint64_t mix_round(std::uint64_t accumulator, std::uint64_t input)
{
    return rotl(accumulator + input * P2, 31) * P1;
}

inline std::uint64_t merge(std::uint64_t hash, std::uint64_t accumulator)
{
    return (hash ^ mix_round(0, accumulator)) * P1 + P4;
}

} // namespace

std::uint64_t xxhash64(const void* data, std::size_t size, std::uint64_t seed)
{
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    std::uint64_t hash;
    if (size >= 32) {
        std::uint64_t v1 = seed + P1 + P2;
        std::uint64_t v2 = seed + P2;
        std::uint64_t v3 = seed;
        std::uint64_t v4 = seed - P1;
        // Forming end - 32 is valid only because size is at least 32. With 70 bytes the limit is
        // offset 38, so blocks start at 0 and 32 and 6 bytes remain.
        for (const unsigned char* const limit = end - 32; p <= limit; p += 32) {
            v1 = mix_round(v1, read64(p));
            v2 = mix_round(v2, read64(p + 8));
            v3 = mix_round(v3, read64(p + 16));
            v4 = mix_round(v4, read64(p + 24));
        }
        hash = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        hash = merge(hash, v1);
        hash = merge(hash, v2);
        hash = merge(hash, v3);
        hash = merge(hash, v4);
    } else {
        hash = seed + P5;
    }
    hash += std::uint64_t(size);
    for (; end - p >= 8; p += 8)
        hash = rotl(hash ^ mix_round(0, read64(p)), 27) * P1 + P4;
    // Fewer than 8 bytes remain here, so one 4-byte step is enough; a remainder of 6 takes it
    // once, then two single bytes.
    if (end - p >= 4) {
        hash = rotl(hash ^ (std::uint64_t(read32(p)) * P1), 23) * P2 + P3;
        p += 4;
    }
    for (; p < end; ++p)
        hash = rotl(hash ^ (std::uint64_t(*p) * P5), 11) * P1;
    // Multiplication carries only upwards, so these shifts bring high bits back down to the low
    // ones.
    hash ^= hash >> 33;
    hash *= P2;
    hash ^= hash >> 29;
    hash *= P3;
    hash ^= hash >> 32;
    return hash;
}

} // namespace velmoran::hashing
