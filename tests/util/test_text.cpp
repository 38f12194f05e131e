/*
 * Compares the text helpers with answers recorded from Python, and the exact sums also with
 * 128-bit integer arithmetic. For a table section, the data function adds row numbers, current_row
 * fetches the running one, and the test compares the helper's result with the fields of that row.
 * Tests without a section carry their inputs and expected results in the code. Floating-point
 * results go through same_double rather than QCOMPARE, because a tolerance would hide the last-bit
 * errors these tests look for.
 */
#include "util/text.h"
#include "util/spacing_accents.h"

#include <QFile>
#include <QTest>

#include "support/golden.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

using namespace velmoran;

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using Int128 = __int128;

// The answers of Python's str, int(), round(), math.fsum, unicodedata and html for the inputs in
// tests/fixtures/util/make_text_golden.py.
const nlohmann::ordered_json& golden()
{
    // Loaded on the first call and kept until the program ends; current_row returns references
    // into it.
    static const nlohmann::ordered_json data = test::read_golden_table(QStringLiteral("util/text_golden.json"));
    return data;
}

using test::json_str;
using test::json_str_list;

// The numbers are stored as strings, and strtod also reads "nan" and "inf", which JSON numbers
// cannot express.
double number(const nlohmann::ordered_json& value)
{
    return std::strtod(value.get<std::string>().c_str(), nullptr);
}

// Row names show the input with everything outside printable ASCII as \u escapes, so a failing row
// can be found in the table.
void add_row(int index, const QString& input)
{
    QString shown;
    for (char32_t c : text::to_code_points(input.left(40))) {
        if (c >= 0x20 && c < 0x7F)
            shown.append(QChar(char16_t(c)));
        else
            shown.append(QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0')));
    }
    // The index in front keeps names apart when two inputs begin alike, and it is also the value
    // current_row looks up.
    QTest::addRow("%d %s", index, qPrintable(shown)) << index;
}

void add_rows(const char* section, const char* input_key)
{
    QTest::addColumn<int>("row");
    int index = 0;
    for (const auto& row : golden().at(section))
        add_row(index++, json_str(row.at(input_key)));
}

const nlohmann::ordered_json& current_row(const char* section)
{
    // QFETCH reads the data of the running test, so this works only inside a test whose data
    // function added an int column named "row".
    QFETCH(int, row);
    return golden().at(section).at(size_t(row));
}

// Same double, bit for bit where it matters: NaN is NaN and the sign of a zero counts.
bool same_double(double actual, double expected)
{
    // NaN compares unequal to itself, so it has to be handled before the == below.
    if (std::isnan(expected))
        return std::isnan(actual);
    // 0.0 == -0.0 holds, so only the sign bit tells the two zeros apart.
    return actual == expected && std::signbit(actual) == std::signbit(expected);
}

} // namespace

class TestText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void code_points_data() { add_rows("code_points", "input"); }
    void code_points()
    {
        const auto& row = current_row("code_points");
        const QString s = json_str(row.at("input"));
        QCOMPARE(text::length(s), row.at("length").get<qsizetype>());

        const std::vector<char32_t> expected_cps = row.at("code_points").get<std::vector<char32_t>>();
        const std::u32string cps = text::to_code_points(s);
        QCOMPARE(std::vector<char32_t>(cps.begin(), cps.end()), expected_cps);
        QCOMPARE(text::from_code_points(cps), s);
        // One piece for each code point: an astral character stays whole in its piece, and joining
        // the pieces gives the text back.
        const QStringList pieces = text::split_code_points(s);
        QCOMPARE(pieces.size(), text::length(s));
        QCOMPARE(pieces.join(QString()), s);

        // Entry n is the UTF-16 index where code point n starts. For "a", an astral character and
        // "b" the starts are 0, 1 and 3, as the middle one takes two units.
        const auto utf16_starts = row.at("utf16_offsets").get<std::vector<qsizetype>>();
        QCOMPARE(text::utf16_offsets(s), utf16_starts);
        for (size_t cp = 0; cp < utf16_starts.size(); ++cp)
            QCOMPARE(text::utf16_offset(s, qsizetype(cp)), utf16_starts[cp]);
        // Positions outside the text are clamped: a negative one gives 0, one past the end gives
        // the UTF-16 size.
        QCOMPARE(text::utf16_offset(s, -3), 0);
        QCOMPARE(text::utf16_offset(s, text::length(s) + 5), s.size());

        // The opposite direction, asked for each UTF-16 index in the table, so an index in the
        // middle of a surrogate pair needs a defined answer as well.
        const auto cp_of_utf16 = row.at("code_point_offsets").get<std::vector<qsizetype>>();
        for (size_t u = 0; u < cp_of_utf16.size(); ++u)
            QCOMPARE(text::code_point_offset(s, qsizetype(u)), cp_of_utf16[u]);
        QCOMPARE(text::code_point_offset(s, s.size() + 5), text::length(s));

        for (const auto& c : row.at("slices")) {
            const qsizetype start = c.at(0).get<qsizetype>();
            // A null end is a slice left open in Python, for which slice_end stands here.
            const qsizetype end = c.at(1).is_null() ? text::slice_end : c.at(1).get<qsizetype>();
            QCOMPARE(text::slice(s, start, end), json_str(c.at(2)));
        }
        for (const auto& c : row.at("lefts"))
            QCOMPARE(text::left(s, c.at(0).get<qsizetype>()), json_str(c.at(1)));
        for (const auto& c : row.at("rights"))
            QCOMPARE(text::right(s, c.at(0).get<qsizetype>()), json_str(c.at(1)));
        for (const auto& c : row.at("mids"))
            QCOMPARE(text::mid(s, c.at(0).get<qsizetype>(), c.at(1).get<qsizetype>()), json_str(c.at(2)));
    }

    // Broken UTF-16 from outside must not be dropped or merged: each lone surrogate is one code
    // point and survives the round trip.
    void lone_surrogates_count_as_code_points()
    {
        // No high surrogate is directly followed by a low one here, so nothing pairs up and the
        // four units are four code points.
        const QString s = QString(QChar(0xD83D)) + QChar(u'a') + QChar(0xDE00) + QChar(0xD83D);
        QCOMPARE(text::length(s), 4);
        QCOMPARE(text::to_code_points(s), std::u32string({0xD83D, U'a', 0xDE00, 0xD83D}));
        QCOMPARE(text::from_code_points(text::to_code_points(s)), s);
        QCOMPARE(text::slice(s, 1, 3), QString(QChar(u'a')) + QChar(0xDE00));
        // 0x110000 is one past the last code point and has no UTF-16 form, so U+FFFD takes its
        // place.
        QCOMPARE(text::from_code_points(std::u32string({0x110000})), QString(QChar(QChar::ReplacementCharacter)));
    }

    void case_mappings_data() { add_rows("case", "input"); }
    void case_mappings()
    {
        const auto& row = current_row("case");
        const QString s = json_str(row.at("input"));
        QCOMPARE(text::casefold(s), json_str(row.at("casefold")));
        QCOMPARE(text::upper(s), json_str(row.at("upper")));
        QCOMPARE(text::lower(s), json_str(row.at("lower")));
        QCOMPARE(text::title(s), json_str(row.at("title")));
    }

    void is_space_matches_python_for_every_code_point()
    {
        std::set<char32_t> expected;
        for (const auto& cp : golden().at("space_code_points"))
            expected.insert(cp.get<char32_t>());
        // Checks the table itself first, so that an incomplete one is reported as such and not as
        // a disagreement about some code point.
        QCOMPARE(expected.size(), size_t(29));
        // Runs through U+10FFFF inclusive, surrogates too; QFAIL returns, so only the first
        // disagreement is reported.
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            if (text::is_space(c) != expected.contains(c))
                QFAIL(qPrintable(QStringLiteral("is_space(U+%1) disagrees").arg(uint(c), 4, 16, QLatin1Char('0'))));
        }
    }

    void whitespace_helpers_data() { add_rows("space", "input"); }
    void whitespace_helpers()
    {
        const auto& row = current_row("space");
        const QString s = json_str(row.at("input"));
        QCOMPARE(text::is_space(s), row.at("isspace").get<bool>());
        QCOMPARE(text::strip(s), json_str(row.at("strip")));
        QCOMPARE(text::lstrip(s), json_str(row.at("lstrip")));
        QCOMPARE(text::rstrip(s), json_str(row.at("rstrip")));
        QCOMPARE(text::split_whitespace(s), json_str_list(row.at("split")));
        QCOMPARE(text::collapse_whitespace(s), json_str(row.at("collapse")));
    }

    void split_lines_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("lone break") << QStringLiteral("\n") << QStringList{QString()};
        // A break ends a line instead of opening a new one: the doubled break leaves an empty line
        // between a and b, the last one adds nothing.
        QTest::newRow("trailing break dropped") << QStringLiteral("a\n\nb\n") << QStringList{"a", "", "b"};
        // \r\n counts once, while \r\r is two breaks with an empty line between them.
        QTest::newRow("crlf is one break") << QStringLiteral("a\r\nb\r\rc") << QStringList{"a", "b", "", "c"};
        // The literals are cut after each \x escape because it takes as many hex digits as follow:
        // "\x1c4" would be read as one escape and swallow the 4.
        QTest::newRow("every break kind")
            << QStringLiteral("1\v2\f3\x1c" "4\x1d" "5\x1e" "6\u0085" "7\u2028" "8\u2029" "9")
            << QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
        QTest::newRow("unit separator is not a break") << QStringLiteral("a\x1f" "b") << QStringList{QStringLiteral("a\x1f" "b")};
    }
    void split_lines()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, expected);
        QCOMPARE(text::split_lines(input), expected);
    }

    void parse_int_data() { add_rows("int", "input"); }
    void parse_int()
    {
        const auto& row = current_row("int");
        const std::optional<qint64> actual = text::parse_int(json_str(row.at("input")));
        const auto& expected = row.at("expected");
        // A null in the table means the text must be refused. The 0 in value_or is only there for
        // the message and is no accepted result.
        if (expected.is_null()) {
            QVERIFY2(!actual.has_value(), qPrintable(QString::number(actual.value_or(0))));
        } else {
            QVERIFY(actual.has_value());
            QCOMPARE(*actual, expected.get<qint64>());
        }
    }

    void round_half_even_data()
    {
        QTest::addColumn<int>("row");
        int index = 0;
        for (const auto& row : golden().at("round")) {
            // A null ndigits selects the overload without a digit count and shows as "-" in the
            // row name.
            const std::string digits = row.at("ndigits").is_null() ? "-" : std::to_string(row.at("ndigits").get<int>());
            QTest::addRow("%d round(%s, %s)", index, row.at("x").get<std::string>().c_str(), digits.c_str()) << index;
            ++index;
        }
    }
    void round_half_even()
    {
        const auto& row = current_row("round");
        const double x = number(row.at("x"));
        const double actual = row.at("ndigits").is_null() ? text::round_half_even(x)
                                                          : text::round_half_even(x, row.at("ndigits").get<int>());
        // Python reports an overflow; the helper gives the infinity of x's sign.
        const double expected = row.at("expected") == "overflow" ? std::copysign(INFINITY, x) : number(row.at("expected"));
        // 17 significant digits identify a double uniquely, so the message shows a difference in
        // the last bit.
        QVERIFY2(same_double(actual, expected), qPrintable(QStringLiteral("got %1").arg(actual, 0, 'g', 17)));
    }

    void fsum_data()
    {
        QTest::addColumn<int>("row");
        int index = 0;
        for (const auto& row : golden().at("fsum")) {
            std::string values;
            for (const auto& v : row.at("values"))
                values += v.get<std::string>() + " ";
            QTest::addRow("%d [%s]", index, values.c_str()) << index;
            ++index;
        }
    }
    void fsum()
    {
        const auto& row = current_row("fsum");
        std::vector<double> values;
        for (const auto& v : row.at("values"))
            values.push_back(number(v));
        // This case must return before number() is reached: strtod would turn the word "overflow"
        // into 0.
        if (row.at("expected") == "overflow") {
            QVERIFY_THROWS_EXCEPTION(text::FloatSumOverflow, text::fsum(values));
            return;
        }
        const double expected = number(row.at("expected"));
        QVERIFY2(same_double(text::fsum(values), expected), qPrintable(QStringLiteral("got %1").arg(text::fsum(values), 0, 'g', 17)));
        // The result does not depend on the order of the values.
        std::reverse(values.begin(), values.end());
        // Besides the reversed order, this passes the values as a QList instead of a std::vector.
        QVERIFY(same_double(text::fsum(QList<double>(values.begin(), values.end())), expected));
    }

    // Sums of long lists, checked against exact integer arithmetic: every value but one tiny one
    // is a multiple of 2^-80 below 2^20, so the exact sum fits a 128-bit integer whose conversion
    // rounds correctly. Halfway endings and heavy cancellation must come out exactly as well.
    void fsum_of_long_lists_is_correctly_rounded()
    {
        // The fixed seed repeats the same trials on each run, so a trial number in a failure
        // message can be found again.
        std::mt19937_64 random(54);
        // The conversion from integer to double is the one rounding, to nearest with ties to even;
        // scaling by a power of two is exact in this range. That makes value_of(total) the
        // correctly rounded sum.
        auto value_of = [](Int128 units) { return std::ldexp(double(units), -80); };
        auto units_of = [](double value) { return Int128(std::ldexp(value, 80)); };
        // Gives up to 53 random bits shifted to lie below 2^bits, which a double holds exactly.
        // `bits` must be at least 53, or the shift would be negative. The calls below use 53 to
        // 98, so 1024 values stay under 2^108 and the total cannot overflow.
        auto random_units = [&](int bits) {
            const Int128 magnitude = Int128(random() >> (64 - 53)) << (bits - 53);
            return random() % 2 ? magnitude : -magnitude;
        };
        for (int trial = 0; trial < 3000; ++trial) {
            std::vector<double> values;
            Int128 total = 0;
            // Appends `units` exactly, as two values where one would round.
            auto append = [&](Int128 units) {
                const double high = value_of(units);
                values.push_back(high);
                // A remainder exists only when `units` needs more than 53 bits, as the halfway
                // values below do.
                if (const Int128 rest = units - units_of(high))
                    values.push_back(value_of(rest));
                total += units;
            };
            // A third of the trials use 1024 values, the others 2 to 65.
            const int length = trial % 3 == 0 ? 1024 : int(random() % 64) + 2;
            for (int i = 0; i < length; ++i) {
                const Int128 units = random_units(53 + int(random() % 46));
                append(units);
                // The negated value takes the place of the next one, hence the extra ++i. With an
                // even length everything cancels and the sum must be a positive zero; with an odd
                // one the last value is left over.
                if (trial % 5 == 1 && i + 1 < length) // cancel all but a few values
                    append(-units), ++i;
            }
            const double rounded = value_of(total);
            bool halfway = false;
            // The lower limit keeps half a gap a whole number of units: just above 1e-6
            // neighbouring doubles lie 2^-72 apart, which is 256 units, so half is 128.
            if (trial % 7 == 2 && std::fabs(rounded) > 1e-6) { // land exactly on a halfway point
                const double gap = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
                const Int128 half = units_of(gap) / 2;
                // Adds what is missing from the running total to reach `rounded` plus half a gap
                // away from zero, so the new exact sum lies midway between two doubles.
                append(units_of(rounded) + (rounded > 0 ? half : -half) - total);
                halfway = true;
            }
            // A value far below every other one still decides a halfway case: past the halfway
            // point by it, the sum rounds as if it were past by one unit.
            Int128 decided = total;
            // 2^-300 is far below one unit and cannot be added to the integer total, so `decided`
            // moves by a whole unit in the same direction. From an exact midpoint both round to
            // the same neighbour.
            if (halfway && trial % 2) {
                const bool up = random() % 2;
                values.push_back(up ? 0x1p-300 : -0x1p-300);
                decided += up ? 1 : -1;
            }
            // Mixes the value that makes the tie, and the tiny one that breaks it, in among the
            // rest; otherwise they would come last each time.
            std::shuffle(values.begin(), values.end(), random);
            const double expected = value_of(decided);
            const double actual = text::fsum(values);
            QVERIFY2(same_double(actual, expected),
                     qPrintable(QStringLiteral("trial %1: got %2, expected %3")
                                    .arg(trial)
                                    .arg(actual, 0, 'g', 17)
                                    .arg(expected, 0, 'g', 17)));
        }
        // Products summed without being stored are rounded one by one like stored ones, on both
        // sides of the widths the vector paths take whole.
        for (const std::size_t length : {0, 1, 3, 7, 8, 9, 17, 1024, 1027}) {
            // Dividing by 3 and 7 fills the low bits of the factors, so their products are
            // generally inexact. A path that summed unrounded products, as a fused multiply-add
            // does, could then differ from the stored ones.
            std::vector<double> left, right, products;
            for (std::size_t i = 0; i < length; ++i) {
                left.push_back(value_of(random_units(53 + int(random() % 20))) / 3.0);
                right.push_back(i % 7 ? value_of(random_units(60)) / 7.0 : -left.back() * 3.0);
                products.push_back(left.back() * right.back());
            }
            QVERIFY(same_double(text::fsum_of_products(left, right), text::fsum(products)));
        }
        // Operands of unequal length are refused, not cut to the shorter one.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, text::fsum_of_products(std::vector<double>{1.0}, std::vector<double>{}));
        // Exact halfway cases round to even, whatever comes first.
        const double half_ulp = std::ldexp(1.0, -53);
        // half_ulp is half the distance from 1.0 to the next double. 1 + half_ulp is a tie and
        // goes back to 1.0; from 1 + 2 * half_ulp, whose last bit is odd, the same step goes up to
        // 1 + 4 * half_ulp. Adding 2^-100 breaks the first tie upwards. In the last row 1e16 + 1
        // is itself a tie, so plain addition would lose a 1 that the exact sum of 5 needs.
        const std::vector<std::pair<std::vector<double>, double>> ties{
            {{1.0, half_ulp}, 1.0},
            {{half_ulp, 1.0, 0.0}, 1.0},
            {{1.0 + 2 * half_ulp, half_ulp}, 1.0 + 4 * half_ulp},
            {{1.0, half_ulp, std::ldexp(1.0, -100)}, 1.0 + 2 * half_ulp},
            {{1e16, 1.0, -1e16, 3.0, 1.0}, 5.0},
        };
        for (const auto& [values, expected] : ties)
            QVERIFY2(same_double(text::fsum(values), expected), qPrintable(QString::number(text::fsum(values), 'g', 17)));
    }

    // Dot products against exact integer arithmetic: every factor is an integer of at most 26 bits
    // times 2^-40, so every product is exact and the exact sum counts units of 2^-80, which a
    // 128-bit integer holds and converts with one correct rounding. The lengths straddle the
    // widths each vector path takes whole; pairs cancelling down to a few products, a last product
    // landing on a halfway point, and a tiny one tipping that halfway case must all come out exact.
    void fsum_of_products_is_correctly_rounded()
    {
        std::mt19937_64 random(113);
        auto value_of = [](Int128 units) { return std::ldexp(double(units), -80); };
        // Stores the signed 26-bit integer in `units` and returns it times 2^-40. Two such
        // integers multiply to at most 52 bits, within the 53 a double holds.
        auto factor = [&](Int128& units) {
            units = Int128(random() >> 38);
            if (random() % 2)
                units = -units;
            return std::ldexp(double(units), -40);
        };
        const int lengths[] = {2, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 1024, 1027};
        for (int trial = 0; trial < 2800; ++trial) {
            // The list has 14 lengths, so trial / 14 counts full passes over it. Cancelling runs
            // in one pass of four and halfway endings in one of three, so each length meets both,
            // alone and together.
            const int length = lengths[trial % std::size(lengths)];
            std::vector<std::pair<double, double>> pairs;
            Int128 total = 0;
            for (int i = 0; i < length; ++i) {
                Int128 a = 0, b = 0;
                const double left = factor(a), right = factor(b);
                pairs.emplace_back(left, right);
                total += a * b;
                // The pair repeats the product with its sign turned, and ++i counts it towards the
                // length. For an even length the exact total ends at zero.
                if ((trial / 14) % 4 == 1 && i + 1 < length) {
                    pairs.emplace_back(-left, right);
                    total -= a * b;
                    ++i;
                }
            }
            Int128 decided = total;
            const double rounded = value_of(total);
            const double gap = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
            // Below 2^53 units neighbouring doubles are at most one unit apart and this comes out
            // as 0, meaning no midpoint exists in whole units; a total of zero ends here too.
            // Between 2^53 and 2^54 the gap is 2 units and half is 1.
            const Int128 half = Int128(std::ldexp(gap, 80)) / 2;
            if ((trial / 14) % 3 == 2 && half > 0) { // a halfway point between two units
                const Int128 rest = Int128(std::ldexp(rounded, 80)) + (rounded > 0 ? half : -half) - total;
                const double last = value_of(rest);
                QVERIFY(Int128(std::ldexp(last, 80)) == rest); // the halfway product is exact
                // With 1.0 as the other factor the product is `last` itself, so the total lands on
                // the midpoint without a rounding.
                pairs.emplace_back(last, 1.0);
                total += rest;
                decided = total;
                if (trial % 2) {
                    const bool up = random() % 2;
                    pairs.emplace_back(up ? 0x1p-300 : -0x1p-300, 1.0);
                    decided += up ? 1 : -1;
                }
            }
            std::shuffle(pairs.begin(), pairs.end(), random);
            std::vector<double> left, right;
            for (const auto& [l, r] : pairs) {
                // Swapping the factors at random leaves each product as it is but puts the odd
                // ones, such as 2^-300 beside 1.0, on either side.
                const bool swap = random() % 2;
                left.push_back(swap ? r : l);
                right.push_back(swap ? l : r);
            }
            const double expected = value_of(decided);
            // Both forms: the one measuring every term and the one trusting operand bounds.
            for (const double actual : {text::fsum_of_products(left, right),
                                        text::fsum_of_products(text::product_operand(left), text::product_operand(right))})
                QVERIFY2(same_double(actual, expected), qPrintable(QStringLiteral("trial %1 (%2 terms): got %3, expected %4")
                                                                        .arg(trial)
                                                                        .arg(left.size())
                                                                        .arg(actual, 0, 'g', 17)
                                                                        .arg(expected, 0, 'g', 17)));
        }

        // Operands at the edges of the bounds: near overflow, near underflow, and non-finite ones
        // give what the measuring form gives.
        const std::vector<double> ones(32, 1.0);
        // Gives factor times -1, 2, 3, -4, 5, 6 and so on up to 32. Multiplied by ones, the
        // products are these values themselves, so the factor alone sets how near they come to
        // overflow or underflow.
        auto scaled = [&](double factor) {
            std::vector<double> values(ones);
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = factor * (i % 3 == 0 ? -1.0 : 1.0) * double(i + 1);
            return values;
        };
        std::vector<double> with_nan = scaled(1.0), with_infinity = scaled(1.0);
        with_nan[5] = NAN;
        with_infinity[9] = INFINITY;
        for (const std::vector<double>& values :
             {scaled(1e300), scaled(0x1p500), scaled(1e-300), scaled(0x1p-540), scaled(0x1p-1074), with_nan, with_infinity}) {
            // The measuring form supplies the expected value, so this checks that the two forms
            // agree, not that the sum is exact. With a NaN in the result, same_double accepts
            // whichever NaN comes back.
            const double expected = text::fsum_of_products(values, ones);
            QVERIFY(same_double(text::fsum_of_products(text::product_operand(values), text::product_operand(ones)), expected));
        }
        // One value against 32: the form taking prepared operands must refuse unequal lengths as
        // well.
        const std::vector<double> single{1.0};
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 text::fsum_of_products(text::product_operand(single), text::product_operand(ones)));
    }

    void normalize_data() { add_rows("normalize", "input"); }
    void normalize()
    {
        // QCOMPARE compares QStrings unit by unit, so a result that is merely canonically
        // equivalent to the expected one fails.
        const auto& row = current_row("normalize");
        const QString s = json_str(row.at("input"));
        QCOMPARE(text::normalize(s, text::NormalForm::NFC), json_str(row.at("NFC")));
        QCOMPARE(text::normalize(s, text::NormalForm::NFD), json_str(row.at("NFD")));
        QCOMPARE(text::normalize(s, text::NormalForm::NFKC), json_str(row.at("NFKC")));
        QCOMPARE(text::normalize(s, text::NormalForm::NFKD), json_str(row.at("NFKD")));
    }

    void html_escape_data() { add_rows("html", "input"); }
    void html_escape()
    {
        const auto& row = current_row("html");
        QCOMPARE(text::html_escape(json_str(row.at("input"))), json_str(row.at("expected")));
    }

    // A text read with its accents apart, as older fonts draw them: each accent goes to the letter
    // it is drawn on, and what no precomposed letter comes of stays as it is.
    void loose_accents_join_their_letters_data()
    {
        QTest::addColumn<QString>("apart");
        QTest::addColumn<QString>("joined");
        QTest::newRow("acute before its letter") << QStringLiteral("accentu\u00B4e") << QStringLiteral("accentu\u00E9");
        QTest::newRow("grave, circumflex") << QStringLiteral("caract`ere, emp\u02C6eche") << QStringLiteral("caract\u00E8re, emp\u00EAche");
        QTest::newRow("capital") << QStringLiteral("\u00B4Ecole") << QStringLiteral("\u00C9cole");
        QTest::newRow("dotless i") << QStringLiteral("na\u00A8\u0131ve") << QStringLiteral("na\u00EFve");
        QTest::newRow("tilde") << QStringLiteral("ni\u02DCno") << QStringLiteral("ni\u00F1o");
        // The cedilla stands between n and c, and both have a precomposed form with it; the letter
        // after it must win.
        QTest::newRow("cedilla before") << QStringLiteral("fran\u00B8cais") << QStringLiteral("fran\u00E7ais");
        // No precomposed o with a cedilla exists, so the mark goes back to the c before it.
        QTest::newRow("cedilla after") << QStringLiteral("lec\u00B8on") << QStringLiteral("le\u00E7on");
        // Unlike the cedilla, an accent above does not go back: the o keeps its plain form
        // although a precomposed one with a grave exists.
        QTest::newRow("accent above after its letter") << QStringLiteral("do` et") << QStringLiteral("do` et");
        QTest::newRow("no precomposed letter") << QStringLiteral("2^n and x\u00B4q") << QStringLiteral("2^n and x\u00B4q");
        QTest::newRow("beside no letter") << QStringLiteral("~/notes, x ^ y, \u00B4") << QStringLiteral("~/notes, x ^ y, \u00B4");
        // The neighbours are surrogate pairs in UTF-16, and both must come through whole.
        QTest::newRow("astral letters around") << QStringLiteral("\U0001D49C\u00B4e\U0001D49C") << QStringLiteral("\U0001D49C\u00E9\U0001D49C");
    }

    void loose_accents_join_their_letters()
    {
        QFETCH(QString, apart);
        QFETCH(QString, joined);
        QCOMPARE(text::join_loose_accents(apart), joined);
    }

    void format_named_data() { add_rows("format", "pattern"); }
    void format_named()
    {
        const auto& row = current_row("format");
        text::Placeholders values;
        // The same placeholder values serve every row; only the pattern changes.
        for (const auto& [name, value] : golden().at("format_values").items())
            values.insert(QString::fromStdString(name), json_str(value));
        const std::optional<QString> actual = text::format_named(json_str(row.at("pattern")), values);
        // A null in the table means the pattern must be refused as a whole, with no partly filled
        // text returned.
        if (row.at("expected").is_null()) {
            QVERIFY2(!actual.has_value(), qPrintable(actual.value_or(QString())));
        } else {
            QVERIFY(actual.has_value());
            QCOMPARE(*actual, json_str(row.at("expected")));
        }
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "test_text.moc"
