#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velmoran::text {

namespace {

const UChar* icu_chars(const QString& s)
{
    return reinterpret_cast<const UChar*>(s.utf16());
}

// Runs one of ICU's preflighting string functions into a QString, growing the buffer once when the
// first guess (full mappings grow a text at most threefold) is too small.
template <typename Fn>
QString icu_transform(const QString& s, Fn&& fn)
{
    if (s.isEmpty())
        return s;
    QString out(s.size() * 3 + 4, Qt::Uninitialized);
    UErrorCode error = U_ZERO_ERROR;
    int32_t written = fn(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(written);
        error = U_ZERO_ERROR;
        written = fn(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &error);
    }
    if (U_FAILURE(error))
        throw Error(QStringLiteral("Text case mapping failed: %1").arg(QString::fromLatin1(u_errorName(error))));
    out.truncate(written);
    return out;
}

void append_code_point(QString& out, char32_t c)
{
    if (c > 0x10FFFF) {
        out.append(QChar(QChar::ReplacementCharacter));
    } else if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

bool is_cased(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_CASED);
}

bool is_case_ignorable(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_CASE_IGNORABLE);
}

// Capital sigma lowers to the final form when a cased letter comes before it (case-ignorable
// characters between are skipped) and none comes after it.
char32_t lower_capital_sigma(const std::u32string& cps, size_t i)
{
    size_t j = i;
    bool cased_before = false;
    while (j > 0) {
        --j;
        if (!is_case_ignorable(cps[j])) {
            cased_before = is_cased(cps[j]);
            break;
        }
    }
    if (!cased_before)
        return 0x03C3;
    for (size_t k = i + 1; k < cps.size(); ++k) {
        if (!is_case_ignorable(cps[k]))
            return is_cased(cps[k]) ? 0x03C3 : 0x03C2;
    }
    return 0x03C2;
}

} // namespace

// ---- Code points -------------------------------------------------------------------------------

qsizetype length(const QString& s)
{
    return code_point_offset(s, s.size());
}

qsizetype utf16_offset(const QString& s, qsizetype code_point_index)
{
    if (code_point_index <= 0)
        return 0;
    const qsizetype n = s.size();
    qsizetype i = 0;
    for (qsizetype cp = 0; cp < code_point_index && i < n; ++cp) {
        if (s.at(i).isHighSurrogate() && i + 1 < n && s.at(i + 1).isLowSurrogate())
            i += 2;
        else
            i += 1;
    }
    return i;
}

qsizetype code_point_offset(const QString& s, qsizetype utf16_index)
{
    const qsizetype end = std::clamp<qsizetype>(utf16_index, 0, s.size());
    qsizetype count = 0;
    for (qsizetype i = 0; i < end; ++i) {
        ++count;
        if (s.at(i).isHighSurrogate() && i + 1 < end && s.at(i + 1).isLowSurrogate())
            ++i;
    }
    return count;
}

std::vector<qsizetype> utf16_offsets(const QString& s)
{
    std::vector<qsizetype> offsets;
    offsets.reserve(size_t(s.size()) + 1);
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        offsets.push_back(i);
        if (s.at(i).isHighSurrogate() && i + 1 < n && s.at(i + 1).isLowSurrogate())
            i += 2;
        else
            i += 1;
    }
    offsets.push_back(n);
    return offsets;
}

QString slice(const QString& s, qsizetype start, qsizetype end)
{
    const qsizetype len = length(s);
    auto normalise = [len](qsizetype index) {
        if (index < 0)
            index = index < -len ? 0 : index + len;
        return std::min(index, len);
    };
    start = normalise(start);
    end = normalise(end);
    if (end <= start)
        return QString();
    const qsizetype from = utf16_offset(s, start);
    const qsizetype to = utf16_offset(s, end);
    return s.mid(from, to - from);
}

QString left(const QString& s, qsizetype n)
{
    return n <= 0 ? QString() : slice(s, 0, n);
}

QString right(const QString& s, qsizetype n)
{
    return n <= 0 ? QString() : slice(s, std::max<qsizetype>(length(s) - n, 0));
}

QString mid(const QString& s, qsizetype start, qsizetype count)
{
    start = std::max<qsizetype>(start, 0);
    if (count < 0)
        return slice(s, start);
    if (count == 0)
        return QString();
    const qsizetype end = start > slice_end - count ? slice_end : start + count;
    return slice(s, start, end);
}

std::u32string to_code_points(const QString& s)
{
    std::u32string out;
    out.reserve(size_t(s.size()));
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s.at(i);
        if (c.isHighSurrogate() && i + 1 < n && s.at(i + 1).isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, s.at(i + 1)));
            ++i;
        } else {
            out.push_back(c.unicode());
        }
    }
    return out;
}

QString from_code_points(std::u32string_view code_points)
{
    QString out;
    out.reserve(qsizetype(code_points.size()));
    for (char32_t c : code_points)
        append_code_point(out, c);
    return out;
}

QStringList split_code_points(const QString& s)
{
    QStringList out;
    const std::vector<qsizetype> offsets = utf16_offsets(s);
    out.reserve(qsizetype(offsets.size()) - 1);
    for (size_t k = 0; k + 1 < offsets.size(); ++k)
        out.append(s.mid(offsets[k], offsets[k + 1] - offsets[k]));
    return out;
}

// ---- Case --------------------------------------------------------------------------------------

QString casefold(const QString& s)
{
    return icu_transform(s, [&](UChar* dest, int32_t capacity, UErrorCode* error) {
        return u_strFoldCase(dest, capacity, icu_chars(s), int32_t(s.size()), U_FOLD_CASE_DEFAULT, error);
    });
}

QString upper(const QString& s)
{
    return icu_transform(s, [&](UChar* dest, int32_t capacity, UErrorCode* error) {
        return u_strToUpper(dest, capacity, icu_chars(s), int32_t(s.size()), "", error);
    });
}

QString lower(const QString& s)
{
    return icu_transform(s, [&](UChar* dest, int32_t capacity, UErrorCode* error) {
        return u_strToLower(dest, capacity, icu_chars(s), int32_t(s.size()), "", error);
    });
}

QString title(const QString& s)
{
    if (s.isEmpty())
        return s;
    // ICU has no public full title-case mapping of one code point; titling the code point as a
    // whole string of its own, with no adjustment and no lower-casing, gives exactly that.
    UErrorCode error = U_ZERO_ERROR;
    UCaseMap* title_map =
        ucasemap_open("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE, &error);
    if (U_FAILURE(error))
        throw Error(QStringLiteral("Text case mapping failed: %1").arg(QString::fromLatin1(u_errorName(error))));
    struct Closer {
        UCaseMap* map;
        ~Closer() { ucasemap_close(map); }
    } closer{title_map};

    const std::u32string cps = to_code_points(s);
    QString out;
    out.reserve(s.size() + 8);
    bool previous_cased = false;
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (previous_cased && c == 0x03A3) {
            append_code_point(out, lower_capital_sigma(cps, i));
        } else if (previous_cased) {
            if (u_hasBinaryProperty(UChar32(c), UCHAR_CHANGES_WHEN_LOWERCASED))
                out.append(lower(from_code_points(std::u32string_view(&cps[i], 1))));
            else
                append_code_point(out, c);
        } else {
            if (u_hasBinaryProperty(UChar32(c), UCHAR_CHANGES_WHEN_TITLECASED)) {
                const QString one = from_code_points(std::u32string_view(&cps[i], 1));
                out.append(icu_transform(one, [&](UChar* dest, int32_t capacity, UErrorCode* err) {
                    return ucasemap_toTitle(title_map, dest, capacity, icu_chars(one), int32_t(one.size()), err);
                }));
            } else {
                append_code_point(out, c);
            }
        }
        previous_cased = is_cased(c);
    }
    return out;
}

// ---- White space -------------------------------------------------------------------------------

namespace {

// Callers walk whole texts unit by unit; in this library the exported is_space is not inlined,
// so the loops here call this copy, which settles the printable ASCII range before the table.
inline bool space_character(char32_t c)
{
    if (c > 0x20 && c < 0x85)
        return false;
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return false;
    }
}

} // namespace

bool is_space(char32_t c)
{
    return space_character(c);
}

// Every white-space character lies in the BMP and no surrogate is white space, so the helpers
// below can walk UTF-16 units.
bool is_space(const QString& s)
{
    if (s.isEmpty())
        return false;
    return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return space_character(char32_t(c.unicode())); });
}

QString strip(const QString& s)
{
    return rstrip(lstrip(s));
}

QString lstrip(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && space_character(char32_t(s.at(i).unicode())))
        ++i;
    return s.mid(i);
}

QString rstrip(const QString& s)
{
    qsizetype end = s.size();
    while (end > 0 && space_character(char32_t(s.at(end - 1).unicode())))
        --end;
    return s.left(end);
}

QStringList split_whitespace(const QString& s)
{
    QStringList pieces;
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && space_character(char32_t(s.at(i).unicode())))
            ++i;
        const qsizetype start = i;
        while (i < n && !space_character(char32_t(s.at(i).unicode())))
            ++i;
        if (i > start)
            pieces.append(s.mid(start, i - start));
    }
    return pieces;
}

QString collapse_whitespace(const QString& s)
{
    return split_whitespace(s).join(QLatin1Char(' '));
}

QStringList split_lines(const QString& s)
{
    auto is_line_break = [](char16_t c) {
        switch (c) {
        case u'\n': case u'\r': case u'\v': case u'\f': case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
        }
    };
    QStringList lines;
    qsizetype start = 0;
    const qsizetype size = s.size();
    qsizetype i = 0;
    while (i < size) {
        const char16_t c = s.at(i).unicode();
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        lines.append(s.mid(start, i - start));
        i += (c == u'\r' && i + 1 < size && s.at(i + 1) == u'\n') ? 2 : 1;
        start = i;
    }
    if (start < size)
        lines.append(s.mid(start));
    return lines;
}

// ---- Numbers -----------------------------------------------------------------------------------

std::optional<qint64> parse_int(const QString& s)
{
    // int() skips the same white space as str.isspace(), except the four information separators
    // U+001C-U+001F: "\x1c12" is not a number there.
    auto skipped = [](char32_t c) { return space_character(c) && (c < 0x1C || c > 0x1F); };
    std::u32string cps = to_code_points(s);
    while (!cps.empty() && skipped(cps.back()))
        cps.pop_back();
    size_t i = 0;
    while (i < cps.size() && skipped(cps[i]))
        ++i;
    bool negative = false;
    if (i < cps.size() && (cps[i] == U'+' || cps[i] == U'-')) {
        negative = cps[i] == U'-';
        ++i;
    }
    if (i >= cps.size())
        return std::nullopt;
    // Magnitude limit: 2^63 for a negative number, 2^63 - 1 otherwise.
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    quint64 value = 0;
    bool previous_digit = false;
    for (; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == U'_') {
            // One underscore, between two digits.
            if (!previous_digit || i + 1 >= cps.size())
                return std::nullopt;
            previous_digit = false;
            continue;
        }
        if (u_charType(UChar32(c)) != U_DECIMAL_DIGIT_NUMBER)
            return std::nullopt;
        const int digit = u_charDigitValue(UChar32(c));
        if (digit < 0 || digit > 9)
            return std::nullopt;
        if (value > (limit - quint64(digit)) / 10)
            return std::nullopt;
        value = value * 10 + quint64(digit);
        previous_digit = true;
    }
    if (!previous_digit)
        return std::nullopt;
    if (negative)
        return value == (quint64(1) << 63) ? std::numeric_limits<qint64>::min() : -qint64(value);
    return qint64(value);
}

double round_half_even(double x)
{
    // The default floating-point environment rounds to nearest, ties to even. Python's result is
    // an int, which has no negative zero: adding 0.0 turns -0.0 into 0.0.
    return std::nearbyint(x) + 0.0;
}

namespace {

// Adds one to a string of decimal digits ("" counts as 0).
std::string increment_decimal(std::string digits)
{
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return digits;
        }
        *it = '0';
    }
    return "1" + digits;
}

// The exact decimal digits of value with `precision` places, rounded to nearest with ties to even
// (glibc prints the exact binary value).
std::string print_fixed(double value, int precision)
{
    const int size = std::snprintf(nullptr, 0, "%.*f", precision, value);
    if (size <= 0)
        throw Error(QStringLiteral("A number could not be printed"));
    std::vector<char> buffer(size_t(size) + 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), "%.*f", precision, value);
    return std::string(buffer.data(), size_t(size));
}

// strtod rounds correctly; on overflow it gives the infinity the header documents.
double read_rounded(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr);
}

} // namespace

double round_half_even(double x, int ndigits)
{
    // Beyond these the result is x itself or a zero, as in Python.
    constexpr int max_digits = 323;
    constexpr int min_digits = -308;
    if (!std::isfinite(x) || x == 0.0 || ndigits > max_digits)
        return x;
    if (ndigits < min_digits)
        return 0.0 * x;

    if (ndigits >= 0) {
        return read_rounded(print_fixed(x, ndigits));
    }

    // Rounding to tens, hundreds, ...: the integer part prints exactly; the fraction only decides
    // whether an apparent tie is really above it.
    const double whole = std::trunc(x);
    const bool has_fraction = whole != x;
    std::string digits = print_fixed(std::fabs(whole), 0);
    if (digits == "0")
        digits.clear();

    const size_t k = size_t(-ndigits);
    if (digits.size() < k)
        digits.insert(0, k - digits.size(), '0');
    std::string kept = digits.substr(0, digits.size() - k);
    const std::string dropped = digits.substr(digits.size() - k);
    const std::string half = "5" + std::string(k - 1, '0');
    const int order = dropped.compare(half);
    bool up = false;
    if (order > 0)
        up = true;
    else if (order == 0)
        up = has_fraction || (!kept.empty() && (kept.back() - '0') % 2 == 1);
    if (up)
        kept = increment_decimal(kept);
    if (kept.empty())
        kept = "0";
    return read_rounded((std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(k));
}

namespace {

// The correctly rounded sum when it can be certified cheaply, otherwise nothing. Each lane runs
// a chain of error-free additions (Knuth's TwoSum), so the exact sum is the lanes' totals plus
// the exact rounding errors; those errors are added in floating point with a known bound
// (Higham's gamma of the term count times the sum of their magnitudes). The final rounding is
// accepted only when the exact sum, allowing for that bound, stays strictly inside the half-ulp
// interval of the rounded value: then it is the value Shewchuk's partials give. Ties, cancellation
// down to zero, magnitudes where intermediate overflow or underflow could occur and non-finite
// values are left to the exact algorithm. The result does not depend on how the terms are spread
// over lanes, so a wider vector unit may run more of them.
constexpr std::size_t MAX_CERTIFIED_TERMS = std::size_t(1) << 20;

template<std::size_t LANES>
struct LaneTotals {
    double sums[LANES] = {};
    double errors[LANES] = {};
    double magnitudes[LANES] = {};
    double largest[LANES] = {};
};

// `sum + error` rounded once, when that is certainly the correctly rounded value of an exact sum
// known to lie within `bound` of `sum + error`: the exact sum, allowing for that bound, must stay
// strictly inside the half-ulp interval of the rounded value.
std::optional<double> certified_rounding(double sum, double error, double bound)
{
    const double rounded = sum + error;
    const double z = rounded - sum;
    const double residual = (sum - (rounded - z)) + (error - z);
    if (rounded == 0.0 || !std::isfinite(rounded))
        return std::nullopt;
    // The neighbours of a finite non-zero double are one step of its bit pattern away, towards
    // zero and away from it; the library call costs as much as a short sum.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(rounded);
    const double toward_zero = std::bit_cast<double>(bits - 1);
    const double away_from_zero = std::bit_cast<double>(bits + 1);
    const double below = rounded - (rounded > 0.0 ? toward_zero : away_from_zero);
    const double above = (rounded > 0.0 ? away_from_zero : toward_zero) - rounded;
    const double half_gap = 0.5 * std::min(below, above) * (1.0 - 0x1p-40);
    if (!(std::fabs(residual) + bound < half_gap))
        return std::nullopt;
    return rounded;
}

// Runs terms `from` to `n` (`value(i)` gives term i) through the lanes one at a time, then
// certifies the whole sum.
template<std::size_t LANES, typename Value>
std::optional<double> finish_certified_sum(LaneTotals<LANES>& lanes, std::size_t from, std::size_t n, Value value)
{
    constexpr double LARGEST = 0x1p1000;   // no intermediate sum of up to 2^20 terms can overflow
    constexpr double SMALLEST = 0x1p-900;  // error bounds stay far from the subnormal range
    for (std::size_t i = from, l = 0; i < n; ++i, l = (l + 1) % LANES) {
        const double x = value(i);
        const double t = lanes.sums[l] + x;
        const double z = t - lanes.sums[l];
        const double e = (lanes.sums[l] - (t - z)) + (x - z);
        lanes.sums[l] = t;
        lanes.errors[l] += e;
        lanes.magnitudes[l] += std::fabs(e);
        lanes.largest[l] = std::max(lanes.largest[l], std::fabs(x));
    }

    double sum = lanes.sums[0];
    double error = lanes.errors[0];
    double magnitude = lanes.magnitudes[0];
    double biggest = lanes.largest[0];
    for (std::size_t l = 1; l < LANES; ++l) {
        const double t = sum + lanes.sums[l];
        const double z = t - sum;
        const double e = (sum - (t - z)) + (lanes.sums[l] - z);
        sum = t;
        error += e + lanes.errors[l];
        magnitude += std::fabs(e) + lanes.magnitudes[l];
        biggest = std::max(biggest, lanes.largest[l]);
    }
    // NaN fails every comparison, so non-finite input ends here too.
    if (!(biggest <= LARGEST) || !std::isfinite(sum) || !std::isfinite(error) || !std::isfinite(magnitude))
        return std::nullopt;
    if (magnitude == 0.0) // every addition was exact
        return sum != 0.0 ? std::optional<double>(sum) : std::nullopt;
    if (magnitude < SMALLEST)
        return std::nullopt;

    // The errors' floating-point sum is off by at most gamma(m) * magnitude for m terms; the
    // factor 4 covers the rounding of the bound itself and of `magnitude`.
    const double terms = double(n + LANES);
    return certified_rounding(sum, error, 4.0 * terms * 0x1p-53 * magnitude);
}

#if defined(__SSE2__)
// Two lanes per register; the operations are the scalar ones of finish_certified_sum, element by
// element. `load(i)` gives terms i and i + 1 as one register.
template<typename Load>
std::size_t sse2_lanes(std::size_t n, LaneTotals<4>& lanes, Load load)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
    __m128d e0 = _mm_setzero_pd(), e1 = _mm_setzero_pd();
    __m128d m0 = _mm_setzero_pd(), m1 = _mm_setzero_pd();
    __m128d b0 = _mm_setzero_pd(), b1 = _mm_setzero_pd();
    auto step = [&sign](__m128d& s, __m128d& e, __m128d& m, __m128d& b, __m128d x) {
        const __m128d t = _mm_add_pd(s, x);
        const __m128d z = _mm_sub_pd(t, s);
        const __m128d error = _mm_add_pd(_mm_sub_pd(s, _mm_sub_pd(t, z)), _mm_sub_pd(x, z));
        s = t;
        e = _mm_add_pd(e, error);
        m = _mm_add_pd(m, _mm_andnot_pd(sign, error));
        // max keeps its second operand when the first is NaN: NaN reaches the sums anyway.
        b = _mm_max_pd(_mm_andnot_pd(sign, x), b);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        step(s0, e0, m0, b0, load(i));
        step(s1, e1, m1, b1, load(i + 2));
    }
    _mm_storeu_pd(lanes.sums, s0);
    _mm_storeu_pd(lanes.sums + 2, s1);
    _mm_storeu_pd(lanes.errors, e0);
    _mm_storeu_pd(lanes.errors + 2, e1);
    _mm_storeu_pd(lanes.magnitudes, m0);
    _mm_storeu_pd(lanes.magnitudes + 2, m1);
    _mm_storeu_pd(lanes.largest, b0);
    _mm_storeu_pd(lanes.largest + 2, b1);
    return i;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__FMA__)
// The same chains four lanes to a register, built for AVX2 alone and chosen at run time: the
// products are separate multiplications, never fused with the additions after them (the target
// leaves FMA out).
#define VELMORAN_AVX2_SUMS 1
__attribute__((target("avx2"), always_inline)) inline void avx2_step(__m256d& s, __m256d& e, __m256d& m, __m256d& b,
                                                                     __m256d x, __m256d sign)
{
    const __m256d t = _mm256_add_pd(s, x);
    const __m256d z = _mm256_sub_pd(t, s);
    const __m256d error = _mm256_add_pd(_mm256_sub_pd(s, _mm256_sub_pd(t, z)), _mm256_sub_pd(x, z));
    s = t;
    e = _mm256_add_pd(e, error);
    m = _mm256_add_pd(m, _mm256_andnot_pd(sign, error));
    b = _mm256_max_pd(_mm256_andnot_pd(sign, x), b);
}

// Terms are `left[i] * right[i]`, or `left[i]` alone when `right` is null.
__attribute__((target("avx2"))) std::size_t avx2_lanes(const double* left, const double* right, std::size_t n,
                                                       LaneTotals<8>& lanes)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d e0 = _mm256_setzero_pd(), e1 = _mm256_setzero_pd();
    __m256d m0 = _mm256_setzero_pd(), m1 = _mm256_setzero_pd();
    __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
    std::size_t i = 0;
    if (right) {
        for (; i + 8 <= n; i += 8) {
            avx2_step(s0, e0, m0, b0, _mm256_mul_pd(_mm256_loadu_pd(left + i), _mm256_loadu_pd(right + i)), sign);
            avx2_step(s1, e1, m1, b1, _mm256_mul_pd(_mm256_loadu_pd(left + i + 4), _mm256_loadu_pd(right + i + 4)),
                      sign);
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            avx2_step(s0, e0, m0, b0, _mm256_loadu_pd(left + i), sign);
            avx2_step(s1, e1, m1, b1, _mm256_loadu_pd(left + i + 4), sign);
        }
    }
    _mm256_storeu_pd(lanes.sums, s0);
    _mm256_storeu_pd(lanes.sums + 4, s1);
    _mm256_storeu_pd(lanes.errors, e0);
    _mm256_storeu_pd(lanes.errors + 4, e1);
    _mm256_storeu_pd(lanes.magnitudes, m0);
    _mm256_storeu_pd(lanes.magnitudes + 4, m1);
    _mm256_storeu_pd(lanes.largest, b0);
    _mm256_storeu_pd(lanes.largest + 4, b1);
    return i;
}

bool has_avx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// Eight lanes to a register. AVX-512 brings FMA with it, so each product is pinned in a register
// before it is added: the compiler may not fuse what it cannot see through.
#define VELMORAN_AVX512_SUMS 1
__attribute__((target("avx512f"), always_inline)) inline void avx512_step(__m512d& s, __m512d& e, __m512d& m,
                                                                         __m512d& b, __m512d x)
{
    const __m512d t = _mm512_add_pd(s, x);
    const __m512d z = _mm512_sub_pd(t, s);
    const __m512d error = _mm512_add_pd(_mm512_sub_pd(s, _mm512_sub_pd(t, z)), _mm512_sub_pd(x, z));
    s = t;
    e = _mm512_add_pd(e, error);
    m = _mm512_add_pd(m, _mm512_abs_pd(error));
    // The masked form with every lane selected: the plain one leaves GCC 12 warning about an
    // undefined source operand.
    b = _mm512_mask_max_pd(b, __mmask8(0xFF), _mm512_abs_pd(x), b);
}

__attribute__((target("avx512f"), always_inline)) inline __m512d avx512_product(const double* left,
                                                                                const double* right)
{
    __m512d product = _mm512_mul_pd(_mm512_loadu_pd(left), _mm512_loadu_pd(right));
    __asm__("" : "+v"(product));
    return product;
}

// Terms are `left[i] * right[i]`, or `left[i]` alone when `right` is null.
__attribute__((target("avx512f"))) std::size_t avx512_lanes(const double* left, const double* right, std::size_t n,
                                                           LaneTotals<16>& lanes)
{
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
    __m512d e0 = _mm512_setzero_pd(), e1 = _mm512_setzero_pd();
    __m512d m0 = _mm512_setzero_pd(), m1 = _mm512_setzero_pd();
    __m512d b0 = _mm512_setzero_pd(), b1 = _mm512_setzero_pd();
    std::size_t i = 0;
    if (right) {
        for (; i + 16 <= n; i += 16) {
            avx512_step(s0, e0, m0, b0, avx512_product(left + i, right + i));
            avx512_step(s1, e1, m1, b1, avx512_product(left + i + 8, right + i + 8));
        }
    } else {
        for (; i + 16 <= n; i += 16) {
            avx512_step(s0, e0, m0, b0, _mm512_loadu_pd(left + i));
            avx512_step(s1, e1, m1, b1, _mm512_loadu_pd(left + i + 8));
        }
    }
    _mm512_storeu_pd(lanes.sums, s0);
    _mm512_storeu_pd(lanes.sums + 8, s1);
    _mm512_storeu_pd(lanes.errors, e0);
    _mm512_storeu_pd(lanes.errors + 8, e1);
    _mm512_storeu_pd(lanes.magnitudes, m0);
    _mm512_storeu_pd(lanes.magnitudes + 8, m1);
    _mm512_storeu_pd(lanes.largest, b0);
    _mm512_storeu_pd(lanes.largest + 8, b1);
    return i;
}

// The exact sum of the rounded products of two operands whose norms are bounded, for a bound
// `sigma`, a power of two at least four times the sum of the products' magnitudes.
//
// Each of 32 lanes starts at `sigma` and takes its products one at a time: `t = a + p` rounded,
// and the rounding error `p - (t - a)`, exact by Dekker's Fast2Sum since |a| > |p|, goes to the
// lane's error total. The lane's value stays within sigma / 4 (plus the errors, below 2^-31 sigma
// for up to 2^20 terms) of `sigma`, so `a - sigma` is exact and a multiple of 2^-53 sigma, and the
// lanes' such values add up exactly in any order: the exact sum is that total plus the exact
// errors. Each error is at most 2^-53 |t| < 2^-52 sigma, and their floating-point sum along at
// most n + 32 additions is off by at most gamma(n + 32) times the sum of their magnitudes; the
// factor 2 over that covers the rounding of the bound. Four operations to a product instead of
// TwoSum's seven.
__attribute__((target("avx512f"), always_inline)) inline void avx512_offset_step(__m512d& a, __m512d& e, __m512d p)
{
    const __m512d t = _mm512_add_pd(a, p);
    e = _mm512_add_pd(e, _mm512_sub_pd(p, _mm512_sub_pd(t, a)));
    a = t;
}

// The lanes' exact total and their errors' floating-point total, to be certified by
// certified_rounding within offset_sum_bound; the certificate runs outside, in code that leaves
// the wide registers clean behind it.
struct OffsetSum {
    double sum = 0.0;
    double error = 0.0;
};

double offset_sum_bound(std::size_t n, double sigma)
{
    return 4.0 * double(n + 32) * double(n) * 0x1p-106 * sigma;
}

__attribute__((target("avx512f"))) OffsetSum avx512_offset_sum(const double* left, const double* right, std::size_t n,
                                                                double sigma)
{
    __m512d a0 = _mm512_set1_pd(sigma), a1 = _mm512_set1_pd(sigma), a2 = _mm512_set1_pd(sigma),
            a3 = _mm512_set1_pd(sigma);
    __m512d e0 = _mm512_setzero_pd(), e1 = _mm512_setzero_pd(), e2 = _mm512_setzero_pd(), e3 = _mm512_setzero_pd();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        avx512_offset_step(a0, e0, avx512_product(left + i, right + i));
        avx512_offset_step(a1, e1, avx512_product(left + i + 8, right + i + 8));
        avx512_offset_step(a2, e2, avx512_product(left + i + 16, right + i + 16));
        avx512_offset_step(a3, e3, avx512_product(left + i + 24, right + i + 24));
    }
    double lanes[32];
    double errors[32];
    _mm512_storeu_pd(lanes, a0);
    _mm512_storeu_pd(lanes + 8, a1);
    _mm512_storeu_pd(lanes + 16, a2);
    _mm512_storeu_pd(lanes + 24, a3);
    _mm512_storeu_pd(errors, e0);
    _mm512_storeu_pd(errors + 8, e1);
    _mm512_storeu_pd(errors + 16, e2);
    _mm512_storeu_pd(errors + 24, e3);
    for (std::size_t l = 0; i < n; ++i, l = (l + 1) % 32) {
        volatile double stored = left[i] * right[i];
        const double p = stored;
        const double t = lanes[l] + p;
        errors[l] += p - (t - lanes[l]);
        lanes[l] = t;
    }
    // Pairwise, so the additions do not wait on one another.
    for (double& lane : lanes)
        lane -= sigma;
    for (std::size_t width = 16; width >= 1; width /= 2) {
        for (std::size_t l = 0; l < width; ++l) {
            lanes[l] += lanes[l + width];
            errors[l] += errors[l + width];
        }
    }
    return {lanes[0], errors[0]};
}

// The plain sum of squares, in independent chains: one chain waits on every addition.
__attribute__((target("avx512f"))) double avx512_sum_of_squares(const double* x, std::size_t n)
{
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512d v0 = _mm512_loadu_pd(x + i);
        const __m512d v1 = _mm512_loadu_pd(x + i + 8);
        a0 = _mm512_add_pd(a0, _mm512_mul_pd(v0, v0));
        a1 = _mm512_add_pd(a1, _mm512_mul_pd(v1, v1));
    }
    double lanes[8];
    _mm512_storeu_pd(lanes, _mm512_add_pd(a0, a1));
    double total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (; i < n; ++i)
        total += x[i] * x[i];
    return total;
}

bool has_avx512()
{
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}
#endif

// `right` null sums `left` alone. `value(i)` gives term i as the scalar code rounds it.
template<typename Value>
std::optional<double> certified_sum(const double* left, const double* right, std::size_t n, Value value)
{
    if (n < 2 || n > MAX_CERTIFIED_TERMS)
        return std::nullopt;
#if defined(VELMORAN_AVX512_SUMS)
    if (n >= 16 && has_avx512()) {
        LaneTotals<16> lanes;
        const std::size_t done = avx512_lanes(left, right, n, lanes);
        return finish_certified_sum(lanes, done, n, value);
    }
#endif
#if defined(VELMORAN_AVX2_SUMS)
    if (n >= 8 && has_avx2()) {
        LaneTotals<8> lanes;
        const std::size_t done = avx2_lanes(left, right, n, lanes);
        return finish_certified_sum(lanes, done, n, value);
    }
#endif
    LaneTotals<4> lanes;
    std::size_t done = 0;
#if defined(__SSE2__)
    if (right)
        done = sse2_lanes(n, lanes, [left, right](std::size_t i) {
            return _mm_mul_pd(_mm_loadu_pd(left + i), _mm_loadu_pd(right + i));
        });
    else
        done = sse2_lanes(n, lanes, [left](std::size_t i) { return _mm_loadu_pd(left + i); });
#endif
    return finish_certified_sum(lanes, done, n, value);
}

// Shewchuk's non-overlapping partials, as math.fsum keeps them.
double partials_sum(std::span<const double> values)
{
    std::vector<double> partials;
    double special_sum = 0.0;
    double inf_sum = 0.0;
    for (double value : values) {
        double x = value;
        size_t i = 0;
        for (size_t j = 0; j < partials.size(); ++j) {
            double y = partials[j];
            if (std::fabs(x) < std::fabs(y))
                std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0)
                partials[i++] = lo;
            x = hi;
        }
        partials.resize(i);
        if (x != 0.0) {
            if (!std::isfinite(x)) {
                if (std::isfinite(value))
                    throw FloatSumOverflow(QStringLiteral("Intermediate overflow in an exact float sum"));
                if (std::isinf(value))
                    inf_sum += value;
                special_sum += value;
                partials.clear();
            } else {
                partials.push_back(x);
            }
        }
    }

    if (special_sum != 0.0) // an infinity, a NaN (NaN != 0), or +inf and -inf giving NaN
        return std::isnan(inf_sum) ? std::numeric_limits<double>::quiet_NaN() : special_sum;

    double hi = 0.0;
    size_t n = partials.size();
    if (n > 0) {
        hi = partials[--n];
        double lo = 0.0;
        while (n > 0) {
            const double x = hi;
            const double y = partials[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0)
                break;
        }
        // The partials below the one that stopped the loop may tip a half-way case: round half to
        // even across them, so the sum does not depend on the order of the values.
        if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
            const double y = lo * 2.0;
            const double x = hi + y;
            if (y == x - hi)
                hi = x;
        }
    }
    return hi;
}

} // namespace

double fsum(std::span<const double> values)
{
    const double* data = values.data();
    const std::optional<double> fast =
        certified_sum(data, nullptr, values.size(), [data](std::size_t i) { return data[i]; });
    return fast ? *fast : partials_sum(values);
}

double fsum_of_products(std::span<const double> left, std::span<const double> right)
{
    if (left.size() != right.size())
        throw std::invalid_argument("fsum_of_products needs two sequences of one length");
    const double* l = left.data();
    const double* r = right.data();
    // Each product must be rounded on its own, as it is when stored: where the compiler may fuse
    // a multiplication with the following addition, the products go through memory.
#if defined(__SSE2__) && !defined(__FMA__)
    const std::optional<double> fast = certified_sum(l, r, left.size(), [l, r](std::size_t i) {
        volatile double product = l[i] * r[i];
        return double(product);
    });
    if (fast)
        return *fast;
#endif
    std::vector<double> products(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        volatile double product = l[i] * r[i];
        products[i] = product;
    }
    return fsum(products);
}

ProductOperand product_operand(std::span<const double> values)
{
    const double* x = values.data();
    const std::size_t n = values.size();
    double squares = 0.0;
#if defined(VELMORAN_AVX512_SUMS)
    if (has_avx512())
        squares = avx512_sum_of_squares(x, n);
    else
#endif
    {
        double chains[4] = {};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t c = 0; c < 4; ++c)
                chains[c] += x[i + c] * x[i + c];
        for (; i < n; ++i)
            chains[0] += x[i] * x[i];
        squares = (chains[0] + chains[1]) + (chains[2] + chains[3]);
    }
    // A plain sum of squares in any order, fused or not, is off by at most n * 2^-53 of itself
    // for n <= 2^20 terms, and squares that underflow lose less than 2^-1074 each: the margins
    // cover both.
    return {values, std::sqrt(squares) * (1.0 + 0x1p-20) + 0x1p-500};
}

double fsum_of_products(const ProductOperand& left, const ProductOperand& right)
{
    if (left.values.size() != right.values.size())
        throw std::invalid_argument("fsum_of_products needs two sequences of one length");
#if defined(VELMORAN_AVX512_SUMS)
    // Every product is at most (1 + 2^-53) |l_i r_i|, so by Cauchy-Schwarz all their magnitudes
    // together stay below `total`, and the offset sum may start from a power of two above four
    // times it. Above 2^-800 its error bound stays far from the subnormal range; below 2^1000
    // nothing overflows.
    const std::size_t n = left.values.size();
    const double total = left.norm_bound * right.norm_bound * (1.0 + 0x1p-40);
    if (n >= 16 && n <= MAX_CERTIFIED_TERMS && total <= 0x1p1000 && total >= 0x1p-800 && has_avx512()) {
        const double sigma = std::ldexp(1.0, std::ilogb(total) + 3);
        const OffsetSum sum = avx512_offset_sum(left.values.data(), right.values.data(), n, sigma);
        if (const std::optional<double> fast = certified_rounding(sum.sum, sum.error, offset_sum_bound(n, sigma)))
            return *fast;
    }
#endif
    return fsum_of_products(left.values, right.values);
}

double fsum(const QList<double>& values)
{
    return fsum(std::span<const double>(values.constData(), size_t(values.size())));
}

// ---- Normalisation, escaping, formatting -------------------------------------------------------

QString normalize(const QString& s, NormalForm form)
{
    switch (form) {
    case NormalForm::NFC:
        return s.normalized(QString::NormalizationForm_C);
    case NormalForm::NFD:
        return s.normalized(QString::NormalizationForm_D);
    case NormalForm::NFKC:
        return s.normalized(QString::NormalizationForm_KC);
    case NormalForm::NFKD:
        return s.normalized(QString::NormalizationForm_KD);
    }
    return s;
}

QString html_escape(const QString& s)
{
    QString out;
    out.reserve(s.size() + s.size() / 8 + 8);
    for (QChar c : s) {
        switch (c.unicode()) {
        case u'&': out.append(QLatin1String("&amp;")); break;
        case u'<': out.append(QLatin1String("&lt;")); break;
        case u'>': out.append(QLatin1String("&gt;")); break;
        case u'"': out.append(QLatin1String("&quot;")); break;
        case u'\'': out.append(QLatin1String("&#x27;")); break;
        default: out.append(c);
        }
    }
    return out;
}

std::optional<QString> format_named(const QString& pattern, const Placeholders& values)
{
    QString out;
    out.reserve(pattern.size() + 16);
    const qsizetype n = pattern.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = pattern.at(i);
        if (c == u'}') {
            if (i + 1 < n && pattern.at(i + 1) == u'}') {
                out.append(u'}');
                i += 2;
                continue;
            }
            return std::nullopt;
        }
        if (c != u'{') {
            out.append(c);
            ++i;
            continue;
        }
        if (i + 1 < n && pattern.at(i + 1) == u'{') {
            out.append(u'{');
            i += 2;
            continue;
        }
        qsizetype close = i + 1;
        while (close < n && pattern.at(close) != u'}' && pattern.at(close) != u'{')
            ++close;
        if (close >= n || pattern.at(close) != u'}' || close == i + 1)
            return std::nullopt;
        const auto found = values.constFind(pattern.mid(i + 1, close - i - 1));
        if (found == values.constEnd())
            return std::nullopt;
        out.append(found.value());
        i = close + 1;
    }
    return out;
}

} // namespace velmoran::text
