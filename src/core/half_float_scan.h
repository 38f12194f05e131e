#pragma once

#include <cstddef>
#include <cstdint>

// The scan kernel over half-precision embedding files: converts IEEE 754 binary16 values to
// single precision and takes float dot products, with an F16C/AVX2/FMA path chosen at run time
// when the processor has it and a plain path otherwise. Both paths give exact conversions; dot
// products accumulate in single precision (the vectorised path in eight lanes).
namespace velmoran::half_scan {

// Whether the vectorised path is in use on this processor, and whether half_row_products runs it
// sixteen lanes at a time (AVX-512), with the same bits as eight.
bool accelerated();
bool wide_accelerated();

// dst[i] = value of the half-precision src[i], for n values.
void to_float(const std::uint16_t* src, float* dst, std::size_t n);

// out[k] = dot(row, vectors + k * width) for k < count, and *squared_norm = dot(row, row).
void row_products(const float* row, std::size_t width, const float* vectors, std::size_t count, float* out,
                  float* squared_norm);

// The same products taken straight from a half-precision row, without a widened copy: a single
// pass with independent accumulators, for scans that read each row once against one or two
// vectors. Any count is accepted; more than two goes through to_float and row_products.
void half_row_products(const std::uint16_t* row, std::size_t width, const float* vectors, std::size_t count,
                       float* out, float* squared_norm);

// half_row_products for `row_count` rows stored back to back: out[r * count + k] and
// squared_norms[r] are exactly what half_row_products gives for row r, several rows being worked on
// at once where the processor allows.
void half_rows_products(const std::uint16_t* rows, std::size_t row_count, std::size_t width, const float* vectors,
                        std::size_t count, float* out, float* squared_norms);

// to_float that also adds each widened value to sums[i] in double precision, in one pass; the
// sums are the same as adding dst[i] one row after another.
void to_float_adding(const std::uint16_t* src, float* dst, double* sums, std::size_t n);

// half_row_products for one or two vectors on the eight-lane or the sixteen-lane path; false (and
// nothing written) where the processor lacks it. For tests that hold the paths to the same bits.
bool half_row_products_eight_lanes(const std::uint16_t* row, std::size_t width, const float* vectors,
                                   std::size_t count, float* out, float* squared_norm);
bool half_row_products_sixteen_lanes(const std::uint16_t* row, std::size_t width, const float* vectors,
                                     std::size_t count, float* out, float* squared_norm);

// The plain paths, always available (and compared against the vectorised ones in tests).
float half_to_float_plain(std::uint16_t value);
void to_float_plain(const std::uint16_t* src, float* dst, std::size_t n);
void row_products_plain(const float* row, std::size_t width, const float* vectors, std::size_t count, float* out,
                        float* squared_norm);
void to_float_adding_plain(const std::uint16_t* src, float* dst, double* sums, std::size_t n);
void half_row_products_plain(const std::uint16_t* row, std::size_t width, const float* vectors, std::size_t count,
                             float* out, float* squared_norm);

} // namespace velmoran::half_scan
