#pragma once

#include "util/errors.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The shared text toolkit. Every length, offset and limit here counts Unicode code points unless a
// name says UTF-16; the semantics follow Python 3's str, int(), round(), math.fsum,
// unicodedata.normalize and html.escape, because the stored data and the golden tables were made
// with them.
namespace velmoran::text {

// ---- Code points -------------------------------------------------------------------------------
// A lone surrogate counts as one code point (and comes out of to_code_points as its own value).

// Number of code points in s.
qsizetype length(const QString& s);

// UTF-16 index of the code point at index `code_point_index`; clamped to [0, length(s)], so
// length(s) (or anything past it) gives s.size().
qsizetype utf16_offset(const QString& s, qsizetype code_point_index);

// Code-point index of the UTF-16 index `utf16_index`, clamped to [0, s.size()]. An index that
// falls between the two halves of a surrogate pair gives the index of the code point after it.
qsizetype code_point_offset(const QString& s, qsizetype utf16_index);

// UTF-16 offset of every code-point index 0..length(s) (length(s) + 1 entries, the last is
// s.size()), for converting many offsets of one text.
std::vector<qsizetype> utf16_offsets(const QString& s);

// Python s[start:end] over code points: negative indexes count from the end, out-of-range indexes
// are clamped, an empty range gives an empty string.
inline constexpr qsizetype slice_end = std::numeric_limits<qsizetype>::max();
QString slice(const QString& s, qsizetype start, qsizetype end = slice_end);
// s[:n] and s[-n:] for n >= 0 (n <= 0 gives an empty string, n past the end the whole string).
QString left(const QString& s, qsizetype n);
QString right(const QString& s, qsizetype n);
// s[start:start+count], with a negative start taken as 0 and start past the end giving an empty
// string; count < 0 means "to the end".
QString mid(const QString& s, qsizetype start, qsizetype count = -1);

std::u32string to_code_points(const QString& s);
QString from_code_points(std::u32string_view code_points);
// Each code point of s as a string of its own (a surrogate pair stays together).
QStringList split_code_points(const QString& s);

// ---- Case --------------------------------------------------------------------------------------
// Full mappings of ICU's root locale, language-neutral: casefold("Straße") == "strasse",
// upper("ß") == "SS", lower("İ") == "i̇" (i + U+0307), a final capital sigma lowers to ς.

QString casefold(const QString& s);
QString upper(const QString& s);
QString lower(const QString& s);

// Python str.title(): a character that follows a cased character takes its full lower-case
// mapping, every other character its full title-case mapping. "O'NEIL" -> "O'Neil",
// "they're" -> "They'Re", "ǆ" -> "ǅ".
QString title(const QString& s);

// ---- White space -------------------------------------------------------------------------------

// Python str.isspace() for one code point: U+0009-U+000D, U+001C-U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not U+200B or U+FEFF.
bool is_space(char32_t c);
// True when s is non-empty and every code point is white space (Python str.isspace()).
bool is_space(const QString& s);

QString strip(const QString& s);
QString lstrip(const QString& s);
QString rstrip(const QString& s);
// Python str.split() without arguments: the runs of non-space text; no empty pieces.
QStringList split_whitespace(const QString& s);
// Every run of white space becomes one blank and the ends are stripped (" ".join(s.split())).
QString collapse_whitespace(const QString& s);
// Python's str.splitlines(): breaks at \n, \r, \r\n, \v, \f, U+001C..U+001E, U+0085, U+2028,
// U+2029; PDF text may carry any of them. No empty last piece for a trailing break.
QStringList split_lines(const QString& s);

// ---- Numbers -----------------------------------------------------------------------------------

// Python int(s) in base 10: white space around the number, an optional + or -, decimal digits of
// any script (Unicode Nd), single underscores between digits. nullopt for anything else and for
// values outside qint64. Like int(), it does not skip U+001C-U+001F, which is_space counts.
std::optional<qint64> parse_int(const QString& s);

// Round half to even to an integral value (Python round(x), as a double, never -0.0: round(-0.4)
// is 0.0). Infinities and NaN come back unchanged.
double round_half_even(double x);

// Python round(x, ndigits): the exact binary value of x rounded half to even to ndigits decimal
// places (negative ndigits round to tens, hundreds, ...), read back as the nearest double:
// round_half_even(2.675, 2) == 2.67, round_half_even(0.125, 2) == 0.12. A result too large for a
// double (Python's OverflowError) comes back as an infinity of x's sign.
double round_half_even(double x, int ndigits);

// Raised by fsum when finite values overflow on the way (the one case Python reports as an error
// that has a finite answer, e.g. {1e308, 1e308, -1e308}).
class FloatSumOverflow : public Error {
public:
    using Error::Error;
};

// Python math.fsum: the correctly rounded sum of the exact values. Any NaN gives NaN; infinities
// of one sign give that infinity; +inf together with -inf gives NaN (Python raises ValueError
// there). Throws FloatSumOverflow when finite values overflow on the way.
double fsum(std::span<const double> values);
double fsum(const QList<double>& values);
// fsum of the rounded products left[i] * right[i], without storing them; throws
// std::invalid_argument when the lengths differ.
double fsum_of_products(std::span<const double> left, std::span<const double> right);
// An operand of many such sums, with a bound of its Euclidean norm taken once: the sums need not
// then track the size of every term. The values are viewed, not copied.
struct ProductOperand {
    std::span<const double> values;
    double norm_bound = 0.0;
};
ProductOperand product_operand(std::span<const double> values);
// fsum_of_products of the two operands' values, the same correctly rounded result.
double fsum_of_products(const ProductOperand& left, const ProductOperand& right);

// ---- Normalisation, escaping, formatting -------------------------------------------------------

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// unicodedata.normalize(form, s).
QString normalize(const QString& s, NormalForm form);

// Python html.escape(s, quote=True): & < > " ' become &amp; &lt; &gt; &quot; &#x27;.
QString html_escape(const QString& s);

// Values for format_named, by placeholder name.
using Placeholders = QMap<QString, QString>;

// Fills "{name}" placeholders from `values`; "{{" and "}}" stand for literal braces. The name is
// the text between the braces, taken verbatim (no format specs, no indexing). nullopt when a name
// is not in `values`, when a brace is unbalanced (a lone "}", an unclosed "{", a "{" inside a
// name) or when the braces are empty: the caller then falls back to another text. Values are
// inserted as they are, never scanned again.
std::optional<QString> format_named(const QString& pattern, const Placeholders& values);

} // namespace velmoran::text
