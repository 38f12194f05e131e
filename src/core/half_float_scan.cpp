/*
 * Widens 16-bit half floats to float and computes a row's squared norm and its dot products with a
 * set of float vectors. Portable loops do this everywhere, and x86 adds AVX2 and AVX-512 versions
 * chosen at run time by accelerated() and wide_accelerated(). Vectors lie one after another, width
 * floats each, and results go to out in the same order. Float sums depend on the order of
 * addition, so the vectorised products may differ from the plain ones in the last bits, whereas
 * the eight-lane and sixteen-lane half-row versions add in matching order. On other platforms the
 * same entry points lead to the plain loops.
 */
#include "core/half_float_scan.h"

#include <vector>

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORAN_HALF_SCAN_X86 1
#endif

namespace velmoran::half_scan {

// Splits the half into 1 sign, 5 exponent and 10 mantissa bits and rebuilds them as a float. For
// 0xC100 the sign is set, the exponent is 16 and the mantissa 256, which gives the bits
// 0xC0200000, or -2.5.
float half_to_float_plain(std::uint16_t value)
{
    const std::uint32_t sign = std::uint32_t(value & 0x8000u) << 16;
    const std::uint32_t exponent = (value >> 10) & 0x1Fu;
    const std::uint32_t mantissa = value & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0) {
        if (mantissa == 0) {
            // Zero keeps its sign, so 0x8000 becomes -0.0.
            bits = sign;
        } else {
            // Subnormal: exactly mantissa * 2^-24.
            const float magnitude = std::ldexp(float(mantissa), -24);
            // These values are normal numbers in float, so ldexp finds the right exponent. The
            // bits are copied back only to add the sign.
            std::memcpy(&bits, &magnitude, sizeof bits);
            bits |= sign;
        }
    } else if (exponent == 0x1F) {
        // An exponent of all ones stays all ones: a zero mantissa is infinity (0x7C00 becomes
        // 0x7F800000), any other a NaN that keeps its mantissa bits.
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        // 112 is the difference between the exponent biases, 127 and 15, and 13 that between the
        // mantissa widths, 23 and 10. For 0x3C00 the exponent 15 becomes 127, which is 1.0.
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    }
    float out = 0.0f;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

void to_float_plain(const std::uint16_t* src, float* dst, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = half_to_float_plain(src[i]);
}

// Adds to what sums already holds, so the caller sets it to zero before the first row and can pass
// it again for the next. Totals are kept in double to lose less over many rows.
void to_float_adding_plain(const std::uint16_t* src, float* dst, double* sums, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = half_to_float_plain(src[i]);
        sums[i] += double(dst[i]);
    }
}

// The norm is written even when count is 0, and a width of 0 gives zeros throughout. No square
// root is taken.
void row_products_plain(const float* row, std::size_t width, const float* vectors, std::size_t count, float* out,
                        float* squared_norm)
{
    float norm = 0.0f;
    for (std::size_t i = 0; i < width; ++i)
        norm += row[i] * row[i];
    *squared_norm = norm;
    for (std::size_t k = 0; k < count; ++k) {
        const float* v = vectors + k * width;
        float sum = 0.0f;
        for (std::size_t i = 0; i < width; ++i)
            sum += row[i] * v[i];
        out[k] = sum;
    }
}

void half_row_products_plain(const std::uint16_t* row, std::size_t width, const float* vectors, std::size_t count,
                             float* out, float* squared_norm)
{
    // The row is widened once and then reused for every vector, at the price of one allocation per
    // call.
    std::vector<float> widened(width);
    to_float_plain(row, widened.data(), width);
    row_products_plain(widened.data(), width, vectors, count, out, squared_norm);
}

#ifdef VELMORAN_HALF_SCAN_X86

namespace {

// The target attribute allows these instructions in this function alone, so it must run only after
// accelerated() has returned true; a CPU without them would stop with an illegal instruction.
// Loads and stores are the unaligned kind, so the pointers need no special alignment.
__attribute__((target("avx2,f16c,fma"))) void to_float_avx2(const std::uint16_t* src, float* dst, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(halves));
    }
    // Takes the elements that do not fill a block: with n = 19 the blocks cover 0 to 15 and this
    // loop 16 to 18.
    for (; i < n; ++i)
        dst[i] = half_to_float_plain(src[i]);
}

__attribute__((target("avx2,f16c,fma"))) void to_float_adding_avx2(const std::uint16_t* src, float* dst,
                                                                    double* sums, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 values = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        _mm256_storeu_ps(dst + i, values);
        // Widening to double is exact and each lane adds on its own, so the sums are the scalar ones.
        _mm256_storeu_pd(sums + i, _mm256_add_pd(_mm256_loadu_pd(sums + i), _mm256_cvtps_pd(_mm256_castps256_ps128(values))));
        // Eight floats need two registers of four doubles. The low half went to sums[i] to sums[i
        // + 3] above; this is lanes 4 to 7.
        _mm256_storeu_pd(sums + i + 4,
                         _mm256_add_pd(_mm256_loadu_pd(sums + i + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1))));
    }
    for (; i < n; ++i) {
        dst[i] = half_to_float_plain(src[i]);
        sums[i] += double(dst[i]);
    }
}

// Folds eight lanes to four, two and then one. Lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20,
// then 36. Every vectorised sum here ends in this function, and changing its order of addition can
// change the last bits of the results.
__attribute__((target("avx2,f16c,fma"))) float horizontal_sum(__m256 v)
{
    const __m128 low = _mm256_castps256_ps128(v);
    const __m128 high = _mm256_extractf128_ps(v, 1);
    __m128 sum = _mm_add_ps(low, high);
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 0x55));
    return _mm_cvtss_f32(sum);
}

// Up to four vectors per pass over the row keep every accumulator in a register.
__attribute__((target("avx2,f16c,fma"))) void row_products_avx2(const float* row, std::size_t width,
                                                                 const float* vectors, std::size_t count, float* out,
                                                                 float* squared_norm)
{
    // Clears the low three bits, rounding width down to a multiple of eight: 19 gives 16, and the
    // scalar tails below take the remaining 3 elements.
    const std::size_t whole = width & ~std::size_t(7);
    {
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t i = 0; i < whole; i += 8) {
            const __m256 r = _mm256_loadu_ps(row + i);
            acc = _mm256_fmadd_ps(r, r, acc);
        }
        float norm = horizontal_sum(acc);
        for (std::size_t i = whole; i < width; ++i)
            norm += row[i] * row[i];
        *squared_norm = norm;
    }
    std::size_t k = 0;
    // With count = 6 this loop handles vectors 0 to 3 together, and the loop after it takes 4 and
    // 5 one at a time.
    for (; k + 4 <= count; k += 4) {
        const float* v0 = vectors + k * width;
        const float* v1 = v0 + width;
        const float* v2 = v1 + width;
        const float* v3 = v2 + width;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < whole; i += 8) {
            const __m256 r = _mm256_loadu_ps(row + i);
            a0 = _mm256_fmadd_ps(r, _mm256_loadu_ps(v0 + i), a0);
            a1 = _mm256_fmadd_ps(r, _mm256_loadu_ps(v1 + i), a1);
            a2 = _mm256_fmadd_ps(r, _mm256_loadu_ps(v2 + i), a2);
            a3 = _mm256_fmadd_ps(r, _mm256_loadu_ps(v3 + i), a3);
        }
        float s0 = horizontal_sum(a0), s1 = horizontal_sum(a1), s2 = horizontal_sum(a2), s3 = horizontal_sum(a3);
        // Tail products are added after the lanes have been reduced, just as in the norm above and
        // the single-vector loop below.
        for (std::size_t i = whole; i < width; ++i) {
            s0 += row[i] * v0[i];
            s1 += row[i] * v1[i];
            s2 += row[i] * v2[i];
            s3 += row[i] * v3[i];
        }
        out[k] = s0;
        out[k + 1] = s1;
        out[k + 2] = s2;
        out[k + 3] = s3;
    }
    for (; k < count; ++k) {
        const float* v = vectors + k * width;
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t i = 0; i < whole; i += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(v + i), acc);
        float sum = horizontal_sum(acc);
        for (std::size_t i = whole; i < width; ++i)
            sum += row[i] * v[i];
        out[k] = sum;
    }
}

// Two accumulators per sum keep the FMA chains short enough that the loop runs at the rate of
// loads rather than at the latency of one dependent chain.
template <std::size_t Count>
__attribute__((target("avx2,f16c,fma"))) void half_row_products_avx2(const std::uint16_t* row, std::size_t width,
                                                                     const float* vectors, float* out,
                                                                     float* squared_norm)
{
    // Widens the row as it goes, so no buffer is needed. Count is fixed at compile time, which
    // gives the accumulator arrays a constant size and lets the compiler unroll the loops over
    // them.
    __m256 norm0 = _mm256_setzero_ps(), norm1 = _mm256_setzero_ps();
    __m256 acc0[Count], acc1[Count];
    for (std::size_t k = 0; k < Count; ++k)
        acc0[k] = acc1[k] = _mm256_setzero_ps();
    std::size_t i = 0;
    // Each step takes sixteen elements: r0 holds the first eight and feeds the "0" accumulators,
    // r1 the next eight and feeds the "1" accumulators.
    for (; i + 16 <= width; i += 16) {
        const __m256 r0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
        const __m256 r1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 8)));
        norm0 = _mm256_fmadd_ps(r0, r0, norm0);
        norm1 = _mm256_fmadd_ps(r1, r1, norm1);
        for (std::size_t k = 0; k < Count; ++k) {
            const float* v = vectors + k * width + i;
            acc0[k] = _mm256_fmadd_ps(r0, _mm256_loadu_ps(v), acc0[k]);
            acc1[k] = _mm256_fmadd_ps(r1, _mm256_loadu_ps(v + 8), acc1[k]);
        }
    }
    // The two accumulators are added lane by lane before the reduction. The sixteen-lane version
    // repeats this order in halves_added, so the two must be changed together.
    float norm = horizontal_sum(_mm256_add_ps(norm0, norm1));
    float sums[Count];
    for (std::size_t k = 0; k < Count; ++k)
        sums[k] = horizontal_sum(_mm256_add_ps(acc0[k], acc1[k]));
    // Up to fifteen elements are left, all added one by one. An extra eight-lane step here would
    // change the order of addition and break the match with the sixteen-lane version.
    for (; i < width; ++i) {
        const float r = half_to_float_plain(row[i]);
        norm += r * r;
        for (std::size_t k = 0; k < Count; ++k)
            sums[k] += r * vectors[k * width + i];
    }
    *squared_norm = norm;
    for (std::size_t k = 0; k < Count; ++k)
        out[k] = sums[k];
}

// Sixteen halves widened; the zero-masked form with every lane selected gives the same values and
// spares GCC 12's header an undefined source register it warns about.
__attribute__((target("avx512f,avx2,f16c,fma"))) inline __m512 widened16(__m256i halves)
{
    return _mm512_maskz_cvtph_ps(__mmask16(0xFFFF), halves);
}

// Adds lanes 0-7 to lanes 8-15, the counterpart of adding the two accumulators in the eight-lane
// version. The 64-byte alignment is required by _mm512_store_ps, which faults on any other
// address.
__attribute__((target("avx512f,avx2,f16c,fma"))) inline __m256 halves_added(__m512 v)
{
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    return _mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8));
}

// The same sums sixteen lanes at a time: lanes 0-7 of each accumulator take exactly the values the
// eight-lane path's first accumulator takes and lanes 8-15 those of its second, and the two halves
// are added and reduced as there, so both paths give the same bits with half the instructions.
template <std::size_t Count>
__attribute__((target("avx512f,avx2,f16c,fma"))) void half_row_products_avx512(const std::uint16_t* row,
                                                                             std::size_t width,
                                                                             const float* vectors, float* out,
                                                                             float* squared_norm)
{
    __m512 norm_lanes = _mm512_setzero_ps();
    __m512 acc[Count];
    for (std::size_t k = 0; k < Count; ++k)
        acc[k] = _mm512_setzero_ps();
    std::size_t i = 0;
    // The step is sixteen as in the eight-lane version, so both leave the same tail: a width of 35
    // leaves elements 32 to 34 to the scalar loop.
    for (; i + 16 <= width; i += 16) {
        const __m512 r = widened16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
        norm_lanes = _mm512_fmadd_ps(r, r, norm_lanes);
        for (std::size_t k = 0; k < Count; ++k)
            acc[k] = _mm512_fmadd_ps(r, _mm512_loadu_ps(vectors + k * width + i), acc[k]);
    }
    float norm = horizontal_sum(halves_added(norm_lanes));
    float sums[Count];
    for (std::size_t k = 0; k < Count; ++k)
        sums[k] = horizontal_sum(halves_added(acc[k]));
    for (; i < width; ++i) {
        const float r = half_to_float_plain(row[i]);
        norm += r * r;
        for (std::size_t k = 0; k < Count; ++k)
            sums[k] += r * vectors[k * width + i];
    }
    *squared_norm = norm;
    for (std::size_t k = 0; k < Count; ++k)
        out[k] = sums[k];
}

// half_row_products_avx512 for `Rows` rows at once. Each row keeps its own accumulators and adds
// exactly what the single-row path adds in the same order, so the bits are the same; working on
// several rows lets their additions overlap instead of each row waiting on its own chain, and the
// vectors are loaded once for all of them.
template <std::size_t Rows, std::size_t Count>
__attribute__((target("avx512f,avx2,f16c,fma"))) void half_rows_products_avx512(const std::uint16_t* rows,
                                                                              std::size_t width,
                                                                              const float* vectors, float* out,
                                                                              float* squared_norms)
{
    // Row r starts at rows + r * width, so the rows must lie next to each other without padding.
    // With four rows and two vectors the loop works on eight sums, four norms, two loaded vectors
    // and one widened row, fifteen values that fit in the 32 registers AVX-512 has in 64-bit mode.
    __m512 norm_lanes[Rows];
    __m512 acc[Rows][Count];
    for (std::size_t r = 0; r < Rows; ++r) {
        norm_lanes[r] = _mm512_setzero_ps();
        for (std::size_t k = 0; k < Count; ++k)
            acc[r][k] = _mm512_setzero_ps();
    }
    std::size_t i = 0;
    for (; i + 16 <= width; i += 16) {
        __m512 v[Count];
#pragma GCC unroll 4
        for (std::size_t k = 0; k < Count; ++k)
            v[k] = _mm512_loadu_ps(vectors + k * width + i);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m512 x
                = widened16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * width + i)));
            norm_lanes[r] = _mm512_fmadd_ps(x, x, norm_lanes[r]);
#pragma GCC unroll 4
            for (std::size_t k = 0; k < Count; ++k)
                acc[r][k] = _mm512_fmadd_ps(x, v[k], acc[r][k]);
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        float norm = horizontal_sum(halves_added(norm_lanes[r]));
        float sums[Count];
        for (std::size_t k = 0; k < Count; ++k)
            sums[k] = horizontal_sum(halves_added(acc[r][k]));
        // Uses its own counter because i marks where the blocks ended for every row and must stay
        // unchanged for the next one.
        for (std::size_t j = i; j < width; ++j) {
            const float x = half_to_float_plain(rows[r * width + j]);
            norm += x * x;
            for (std::size_t k = 0; k < Count; ++k)
                sums[k] += x * vectors[k * width + j];
        }
        squared_norms[r] = norm;
        // Results are stored row by row: with Count = 2, row 2 fills out[4] and out[5].
        for (std::size_t k = 0; k < Count; ++k)
            out[r * Count + k] = sums[k];
    }
}

// All three features are required together because the AVX2 functions are compiled for all of
// them. __builtin_cpu_init makes the query valid even before static constructors have run, and
// repeating it does no harm.
bool detect()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
}

// The AVX2 set is required as well, since the sixteen-lane functions are compiled for it and
// finish in horizontal_sum. A true result therefore implies accelerated().
bool detect_wide()
{
    __builtin_cpu_init();
    return detect() && __builtin_cpu_supports("avx512f");
}

} // namespace

bool accelerated()
{
    // The CPU is asked once, on the first call; the language makes that initialisation
    // thread-safe, and later calls only read the stored answer.
    static const bool available = detect();
    return available;
}

bool wide_accelerated()
{
    static const bool available = detect_wide();
    return available;
}

// Runs the eight-lane version even where the wider one is available, so the two can be compared on
// one machine. Returns false and writes nothing when the CPU lacks the features or count is not 1
// or 2.
bool half_row_products_eight_lanes(const std::uint16_t* row, std::size_t width, const float* vectors,
                                   std::size_t count, float* out, float* squared_norm)
{
    if (!accelerated() || count < 1 || count > 2)
        return false;
    if (count == 1)
        half_row_products_avx2<1>(row, width, vectors, out, squared_norm);
    else
        half_row_products_avx2<2>(row, width, vectors, out, squared_norm);
    return true;
}

// The sixteen-lane twin of the function above, with the same rule: on false, out and squared_norm
// are untouched.
bool half_row_products_sixteen_lanes(const std::uint16_t* row, std::size_t width, const float* vectors,
                                     std::size_t count, float* out, float* squared_norm)
{
    if (!wide_accelerated() || count < 1 || count > 2)
        return false;
    if (count == 1)
        half_row_products_avx512<1>(row, width, vectors, out, squared_norm);
    else
        half_row_products_avx512<2>(row, width, vectors, out, squared_norm);
    return true;
}

void to_float(const std::uint16_t* src, float* dst, std::size_t n)
{
    if (accelerated())
        to_float_avx2(src, dst, n);
    else
        to_float_plain(src, dst, n);
}

void to_float_adding(const std::uint16_t* src, float* dst, double* sums, std::size_t n)
{
    if (accelerated())
        to_float_adding_avx2(src, dst, sums, n);
    else
        to_float_adding_plain(src, dst, sums, n);
}

// The two branches add in a different order, and fused steps round once instead of twice, so the
// same input can give slightly different results on different CPUs.
void row_products(const float* row, std::size_t width, const float* vectors, std::size_t count, float* out,
                  float* squared_norm)
{
    if (accelerated())
        row_products_avx2(row, width, vectors, count, out, squared_norm);
    else
        row_products_plain(row, width, vectors, count, out, squared_norm);
}

// One or two vectors take a version that widens on the fly, the sixteen-lane one if the CPU has
// it. Any other count, 0 included, widens the row into a buffer first, so that row_products_avx2
// can go over it again for each group of four vectors.
void half_row_products(const std::uint16_t* row, std::size_t width, const float* vectors, std::size_t count,
                       float* out, float* squared_norm)
{
    if (!accelerated()) {
        half_row_products_plain(row, width, vectors, count, out, squared_norm);
    } else if (wide_accelerated() && count == 1) {
        half_row_products_avx512<1>(row, width, vectors, out, squared_norm);
    } else if (wide_accelerated() && count == 2) {
        half_row_products_avx512<2>(row, width, vectors, out, squared_norm);
    } else if (count == 1) {
        half_row_products_avx2<1>(row, width, vectors, out, squared_norm);
    } else if (count == 2) {
        half_row_products_avx2<2>(row, width, vectors, out, squared_norm);
    } else {
        std::vector<float> widened(width);
        to_float_avx2(row, widened.data(), width);
        row_products_avx2(widened.data(), width, vectors, count, out, squared_norm);
    }
}

// Takes rows in groups of four where the sixteen-lane version applies: of 10 rows, 0 to 7 go in
// two groups and 8 and 9 singly. Each row owns count places in out and one in squared_norms,
// whichever path handles it.
void half_rows_products(const std::uint16_t* rows, std::size_t row_count, std::size_t width, const float* vectors,
                        std::size_t count, float* out, float* squared_norms)
{
    constexpr std::size_t GROUP = 4;
    std::size_t r = 0;
    if (wide_accelerated() && (count == 1 || count == 2)) {
        for (; r + GROUP <= row_count; r += GROUP) {
            if (count == 1)
                half_rows_products_avx512<GROUP, 1>(rows + r * width, width, vectors, out + r, squared_norms + r);
            else
                half_rows_products_avx512<GROUP, 2>(rows + r * width, width, vectors, out + r * 2, squared_norms + r);
        }
    }
    // Also does all the work when no group was formed, since r is then still 0.
    for (; r < row_count; ++r)
        half_row_products(rows + r * width, width, vectors, count, out + r * count, squared_norms + r);
}

#else

bool accelerated()
{
    return false;
}

// Without a grouped version each row is handled on its own, with the same layout of out as on x86.
// half_row_products is defined further down, so this relies on its declaration in the header.
void half_rows_products(const std::uint16_t* rows, std::size_t row_count, std::size_t width, const float* vectors,
                        std::size_t count, float* out, float* squared_norms)
{
    for (std::size_t r = 0; r < row_count; ++r)
        half_row_products(rows + r * width, width, vectors, count, out + r * count, squared_norms + r);
}

bool wide_accelerated()
{
    return false;
}

// False tells the caller that no result was written; the unnamed parameters are not read.
bool half_row_products_eight_lanes(const std::uint16_t*, std::size_t, const float*, std::size_t, float*, float*)
{
    return false;
}

bool half_row_products_sixteen_lanes(const std::uint16_t*, std::size_t, const float*, std::size_t, float*, float*)
{
    return false;
}

void to_float_adding(const std::uint16_t* src, float* dst, double* sums, std::size_t n)
{
    to_float_adding_plain(src, dst, sums, n);
}

void to_float(const std::uint16_t* src, float* dst, std::size_t n)
{
    to_float_plain(src, dst, n);
}

void row_products(const float* row, std::size_t width, const float* vectors, std::size_t count, float* out,
                  float* squared_norm)
{
    row_products_plain(row, width, vectors, count, out, squared_norm);
}

// Goes through the plain version for any count, which allocates a widened copy of the row on each
// call.
void half_row_products(const std::uint16_t* row, std::size_t width, const float* vectors, std::size_t count,
                       float* out, float* squared_norm)
{
    half_row_products_plain(row, width, vectors, count, out, squared_norm);
}

#endif

} // namespace velmoran::half_scan
