/*
 * Turns page labels such as "12", "xii" or "S012.b" into a kind, a text and, where one can be
 * counted, an ordinal, then derives ranges, sequence signatures and shifted labels from them.
 * LocatorInput reduces the accepted sources to a ready PageLocator, text, an integer or a double.
 * parse_page_locator returns a ready locator untouched and sends the others as text to parse_text,
 * which holds the label rules and takes the first kind that fits. PageLocator does not keep the
 * pieces of a prefixed label, so signatures and shifts split its text again with match_prefixed.
 * Input that gives no label yields an empty optional.
 */
#include "core/page_locator.h"

#include "util/text.h"

#include <QChar>
#include <QMetaType>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace velmoran {

namespace {

// Counted in code points after normalization, which can lengthen the text.
constexpr int MAX_LABEL_LENGTH = 32;
constexpr int MAX_NUMERIC = 999999;
// The numeral table ends at M, so 4000 would need four of them in a row.
constexpr int MAX_ROMAN = 3999;
// The longest canonical numeral up to 3999 is MMMDCCCLXXXVIII (3888), with 15 letters.
constexpr int MAX_ROMAN_LETTERS = 15;
constexpr int MAX_PREFIX_LETTERS = 8;
// Also limits plain numeric labels. Six digits always fit an int, so toInt() cannot overflow.
constexpr int MAX_PREFIX_DIGITS = 6;
constexpr int MAX_SUFFIX_LENGTH = 6;

using CodePoints = std::u32string;

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_letter(char32_t c) { return QChar::isLetter(c); }
bool is_letter_or_digit(char32_t c) { return QChar::isLetterOrNumber(c); }
// The en dash is left out, so "a1–a5" is not one label and can be read as a range.
bool is_separator(char32_t c) { return c == U'.' || c == U'_' || c == U'/' || c == U'-'; }

// Rejects invisible or undefined characters, such as a zero-width joiner, that would make two
// labels look alike but compare unequal.
bool is_other_category(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
        return true;
    default:
        return false;
    }
}

// Takes the half-open range [from, to); a negative to means up to the end. from may equal the
// size, which gives empty text, but must not exceed it, or substr throws.
QString from_code_points(const CodePoints& points, qsizetype from = 0, qsizetype to = -1)
{
    const std::u32string_view view(points);
    return text::from_code_points(view.substr(from, to < 0 ? std::u32string_view::npos : to - from));
}

int roman_letter_value(char32_t c)
{
    switch (c) {
    case U'I': case U'i': return 1;
    case U'V': case U'v': return 5;
    case U'X': case U'x': return 10;
    case U'L': case U'l': return 50;
    case U'C': case U'c': return 100;
    case U'D': case U'd': return 500;
    case U'M': case U'm': return 1000;
    default: return 0;
    }
}

// Greedy from the largest value down, so the table must stay in descending order with the
// subtractive pairs in place: 1994 takes M, CM, XC and IV. Zero or less gives empty text.
QString canonical_roman(int number)
{
    static const std::array<std::pair<int, const char*>, 13> numerals{{
        {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
        {40, "XL"}, {10, "X"}, {9, "IX"}, {5, "V"}, {4, "IV"}, {1, "I"},
    }};
    QString result;
    for (const auto& [value, letters] : numerals) {
        while (number >= value) {
            result += QLatin1String(letters);
            number -= value;
        }
    }
    return result;
}

// Characters that are not letters are ignored, so text without letters counts as lower case, and
// as upper case in all_upper.
bool all_lower(const QString& letters)
{
    for (QChar c : letters) {
        if (c.isLetter() && !c.isLower())
            return false;
    }
    return true;
}

bool all_upper(const QString& letters)
{
    for (QChar c : letters) {
        if (c.isLetter() && !c.isUpper())
            return false;
    }
    return true;
}

// The pieces of a prefixed label such as "S012.b".
struct PrefixedParts {
    QString prefix;   // letters and the separator after them
    QString digits;
    QString suffix;   // separator and its letters or digits, or empty
};

// Reads left to right without backtracking: one to eight letters, an optional separator, one to
// six ASCII digits, then either the end or a separator with one to six letters or digits. "S012.b"
// gives "S", "012" and ".b"; "A-12" gives "A-", "12" and an empty suffix. Joining the three pieces
// gives back the label, which shift_page_locator relies on.
std::optional<PrefixedParts> match_prefixed(const CodePoints& points)
{
    qsizetype i = 0;
    const qsizetype n = std::ssize(points);
    while (i < n && is_letter(points[i]))
        ++i;
    if (i < 1 || i > MAX_PREFIX_LETTERS)
        return std::nullopt;
    if (i < n && is_separator(points[i]))
        ++i;
    const qsizetype prefix_end = i;
    while (i < n && is_ascii_digit(points[i]))
        ++i;
    const qsizetype digit_count = i - prefix_end;
    if (digit_count < 1 || digit_count > MAX_PREFIX_DIGITS)
        return std::nullopt;
    const qsizetype digits_end = i;
    if (i < n) {
        if (!is_separator(points[i]))
            return std::nullopt;
        ++i;
        const qsizetype suffix_start = i;
        while (i < n && is_letter_or_digit(points[i]))
            ++i;
        const qsizetype suffix_length = i - suffix_start;
        // Anything left after the suffix, such as a second separator, rejects the whole label.
        if (i != n || suffix_length < 1 || suffix_length > MAX_SUFFIX_LENGTH)
            return std::nullopt;
    }
    return PrefixedParts{from_code_points(points, 0, prefix_end), from_code_points(points, prefix_end, digits_end),
                         from_code_points(points, digits_end)};
}

// Catches labels that have both a letter and a digit but no countable shape, such as "12a". Digits
// of other scripts count here, while the numeric and prefixed forms take ASCII digits only.
bool is_mixed_label(const CodePoints& points)
{
    if (points.size() < 2 || std::ssize(points) > MAX_LABEL_LENGTH)
        return false;
    if (!is_letter_or_digit(points.front()) || !is_letter_or_digit(points.back()))
        return false;
    bool has_letter = false;
    bool has_digit = false;
    for (char32_t c : points) {
        if (is_letter(c))
            has_letter = true;
        else if (QChar::isDigit(c))
            has_digit = true;
        else if (!is_letter_or_digit(c) && !is_separator(c))
            return false;   // the underscore is one of the separators
    }
    return has_letter && has_digit;
}

std::optional<PageLocator> parse_text(const QString& raw)
{
    // NFKC folds compatibility forms first, so full-width digits become ASCII and the single
    // character Ⅳ becomes "IV" before the tests below.
    const QString label = text::strip(text::normalize(raw, text::NormalForm::NFKC));
    const CodePoints points = text::to_code_points(label);
    if (points.empty() || std::ssize(points) > MAX_LABEL_LENGTH)
        return std::nullopt;
    for (char32_t c : points) {
        if (is_other_category(c) || text::is_space(c))
            return std::nullopt;
    }

    // Numeric: decided here, so a zero never becomes anything else.
    if (points.size() <= MAX_PREFIX_DIGITS && std::all_of(points.begin(), points.end(), is_ascii_digit)) {
        const int number = label.toInt();
        if (number < 1)
            return std::nullopt;
        // The value is rebuilt from the number, which drops leading zeros: "007" becomes "7".
        return PageLocator{QString::number(number), PageLocatorKind::Numeric, number};
    }

    // Roman: a word of Roman letters is a numeral or nothing, never an alphanumeric label.
    if (points.size() <= MAX_ROMAN_LETTERS
        && std::all_of(points.begin(), points.end(), [](char32_t c) { return roman_letter_value(c) > 0; })) {
        int total = 0;
        int largest = 0;
        // Read from the right, a letter smaller than the largest so far is subtracted. "xiv" goes
        // 5, then 5 - 1 = 4, then 4 + 10 = 14.
        for (auto it = points.crbegin(); it != points.crend(); ++it) {
            const int value = roman_letter_value(*it);
            if (value < largest) {
                total -= value;
            } else {
                total += value;
                largest = value;
            }
        }
        // The sum alone accepts malformed numerals: "IIX" adds up to 8, but the canonical form is
        // "VIII", so it is rejected. Upper-casing lets "xiv" match "XIV" while the label keeps its
        // own case.
        if (total < 1 || total > MAX_ROMAN || canonical_roman(total) != label.toUpper())
            return std::nullopt;
        return PageLocator{label, PageLocatorKind::Roman, total};
    }

    // Must come before is_mixed_label, which would also accept "S012.b" but give it no ordinal.
    if (const auto parts = match_prefixed(points))
        return PageLocator{label, PageLocatorKind::Prefixed, parts->digits.toInt()};

    // Short words only: "fold" passes, "plate" does not. There is no ordinal, so such labels
    // cannot be shifted or form a range.
    if (points.size() <= 4 && std::all_of(points.begin(), points.end(), is_letter))
        return PageLocator{label, PageLocatorKind::Alphanumeric, std::nullopt};

    if (is_mixed_label(points))
        return PageLocator{label, PageLocatorKind::Alphanumeric, std::nullopt};

    return std::nullopt;
}

} // namespace

// page_locator_kind_from_string compares against these names, so a new kind needs a case here and
// an entry in its list.
QString to_string(PageLocatorKind kind)
{
    switch (kind) {
    case PageLocatorKind::Numeric: return QStringLiteral("numeric");
    case PageLocatorKind::Roman: return QStringLiteral("roman");
    case PageLocatorKind::Prefixed: return QStringLiteral("prefixed");
    case PageLocatorKind::Alphanumeric: return QStringLiteral("alphanumeric");
    }
    return {};
}

// The match is exact and case-sensitive; unknown names give an empty optional.
std::optional<PageLocatorKind> page_locator_kind_from_string(const QString& value)
{
    for (PageLocatorKind kind : {PageLocatorKind::Numeric, PageLocatorKind::Roman, PageLocatorKind::Prefixed,
                                 PageLocatorKind::Alphanumeric}) {
        if (to_string(kind) == value)
            return kind;
    }
    return std::nullopt;
}

// Roman and prefixed labels have an ordinal too, but it is withheld here: "xii" counts as 12 in
// its own sequence, not as page 12.
std::optional<int> PageLocator::numeric_value() const
{
    return kind == PageLocatorKind::Numeric ? ordinal : std::nullopt;
}

LocatorInput::LocatorInput(const std::optional<PageLocator>& locator)
{
    if (locator)
        _value = *locator;
}

LocatorInput::LocatorInput(const QVariant& value)
{
    if (value.isNull())
        return;
    switch (value.metaType().id()) {
    // Without this case a bool would reach the string conversion below, and "true", being four
    // letters, would pass as an alphanumeric label.
    case QMetaType::Bool:
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        _value = value.toLongLong();
        return;
    // The stored integer is a qint64, which cannot hold the upper half of this range; text can. A
    // small value such as 42 still parses as page 42.
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Too large to be a page whichever way it is read; keep its digits for the parser.
        _value = QString::number(value.toULongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        _value = value.toDouble();
        return;
    default:
        if (value.canConvert<QString>())
            _value = value.toString();
        return;
    }
}

// is_number_integer() is also true for unsigned values, so the unsigned test has to come before
// the signed one.
LocatorInput::LocatorInput(const json::Json& value)
{
    if (value.is_string())
        _value = json::to_qstring(value.get<std::string>());
    else if (value.is_number_integer() && value.is_number_unsigned())
        _value = QString::number(value.get<quint64>());
    else if (value.is_number_integer())
        _value = value.get<qint64>();
    else if (value.is_number_float())
        _value = value.get<double>();
    // null, truth values, arrays and objects are no label
}

// Numbers go through their text form so that the same rules apply to them: 0 fails the numeric
// test, and -3 fails because a label cannot start with a separator.
std::optional<PageLocator> parse_page_locator(const LocatorInput& input)
{
    const LocatorInput::Value& value = input.value();
    if (const auto* locator = std::get_if<PageLocator>(&value))
        return *locator;
    if (const auto* text = std::get_if<QString>(&value))
        return parse_text(*text);
    if (const auto* number = std::get_if<qint64>(&value))
        return parse_text(QString::number(*number));
    if (const auto* number = std::get_if<double>(&value))
        return parse_text(QString::fromStdString(json::format_double(*number)));
    return std::nullopt;
}

// "12" to "9" and "5" to "5" give nothing, since both ends share a sequence and the range does not
// advance. "xii" to "3" gives "xii–3". An alphanumeric end has no signature, so it never forms a
// range.
std::optional<QString> page_range_text(const PageLocator& first, const PageLocator& last)
{
    const std::optional<PageLocatorSignature> from = page_locator_sequence_signature(first);
    const std::optional<PageLocatorSignature> to = page_locator_sequence_signature(last);
    if (!from || !to || !first.ordinal || !last.ordinal)
        return std::nullopt;
    // Within one sequence the range runs forwards; across two (front matter into the body, the
    // body into a supplement) the labels cannot be compared, and both are printed as they stand.
    if (*from == *to && *last.ordinal <= *first.ordinal)
        return std::nullopt;
    return first.value + QChar(0x2013) + last.value;
}

// Only text can hold a range; numbers and ready locators give nothing.
std::optional<QString> parse_page_range(const LocatorInput& value)
{
    const auto* text = std::get_if<QString>(&value.value());
    if (!text)
        return std::nullopt;
    // Neither end may contain a hyphen, en dash or whitespace, so exactly one dash can match. "10
    // - 12" gives the ends "10" and "12", and page_range_text joins them with an en dash.
    static const QRegularExpression range(QStringLiteral("^\\s*([^\\s\u2013-]+)\\s*[\u2013-]\\s*([^\\s\u2013-]+)\\s*$"));
    const QRegularExpressionMatch match = range.match(*text);
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<PageLocator> first = parse_page_locator(match.captured(1));
    const std::optional<PageLocator> last = parse_page_locator(match.captured(2));
    if (!first || !last)
        return std::nullopt;
    return page_range_text(*first, *last);
}

// A single label is tried before a range, so "A-12" stays one prefixed label, while "10-12" is no
// label and becomes "10–12". page_number is used only when page_locator gives neither, and is not
// tried as a range.
std::optional<QString> page_locator_value(const LocatorInput& page_locator, const LocatorInput& page_number)
{
    if (const auto locator = parse_page_locator(page_locator))
        return locator->value;
    if (const auto range = parse_page_range(page_locator))
        return range;
    if (const auto locator = parse_page_locator(page_number))
        return locator->value;
    return std::nullopt;
}

std::optional<QString> page_locator_value(const json::Json& row)
{
    // Stands in for an absent key, so a missing field and an explicit null are treated alike.
    static const json::Json none;
    if (!row.is_object())
        return std::nullopt;
    const auto locator = row.find("page_locator");
    const auto number = row.find("page_number");
    return page_locator_value(LocatorInput(locator == row.end() ? none : *locator),
                              LocatorInput(number == row.end() ? none : *number));
}

std::optional<int> numeric_page_value(const LocatorInput& locator)
{
    const auto parsed = parse_page_locator(locator);
    return parsed ? parsed->numeric_value() : std::nullopt;
}

// Two labels belong to the same sequence when their signatures are equal. Numeric labels all share
// one, Roman ones are split by case, and prefixed ones by prefix, suffix and zero padding.
// Alphanumeric labels have none.
std::optional<PageLocatorSignature> page_locator_sequence_signature(const LocatorInput& locator)
{
    const auto parsed = parse_page_locator(locator);
    if (!parsed)
        return std::nullopt;
    switch (parsed->kind) {
    case PageLocatorKind::Numeric:
        return PageLocatorSignature{PageLocatorKind::Numeric, {}, {}, 0};
    case PageLocatorKind::Roman:
        return PageLocatorSignature{PageLocatorKind::Roman,
                                    all_upper(parsed->value) ? QStringLiteral("upper") : QStringLiteral("lower"), {}, 0};
    case PageLocatorKind::Prefixed: {
        const auto parts = match_prefixed(text::to_code_points(parsed->value));
        if (!parts)
            return std::nullopt;
        // A leading zero marks fixed-width numbering: "S012" has width 3. Without one the width is
        // 0, so "S9" and "S10" stay in the same sequence.
        const int width = parts->digits.startsWith(u'0') ? static_cast<int>(parts->digits.size()) : 0;
        return PageLocatorSignature{PageLocatorKind::Prefixed, parts->prefix, parts->suffix, width};
    }
    case PageLocatorKind::Alphanumeric:
        break;
    }
    return std::nullopt;
}

std::optional<PageLocator> shift_page_locator(const LocatorInput& locator, int delta)
{
    const auto parsed = parse_page_locator(locator);
    if (!parsed || !parsed->ordinal)
        return std::nullopt;
    // Widened before adding, because an int ordinal plus a large delta could overflow.
    const qint64 target = static_cast<qint64>(*parsed->ordinal) + delta;
    if (target <= 0)
        return std::nullopt;
    switch (parsed->kind) {
    case PageLocatorKind::Numeric:
        // Parsing the result again applies the six-digit limit, so 999999 shifted by 1 gives
        // nothing.
        return parse_page_locator(target);
    case PageLocatorKind::Roman: {
        if (target > MAX_ROMAN)
            return std::nullopt;
        // canonical_roman writes capitals, so the case of a lower-case label is restored: "ix"
        // shifted by 1 becomes "x".
        QString roman = canonical_roman(static_cast<int>(target));
        if (all_lower(parsed->value))
            roman = roman.toLower();
        return parse_page_locator(roman);
    }
    case PageLocatorKind::Prefixed: {
        const auto parts = match_prefixed(text::to_code_points(parsed->value));
        if (!parts)
            return std::nullopt;
        const int width = parts->digits.startsWith(u'0') ? static_cast<int>(parts->digits.size()) : 0;
        // The width is a minimum that pads with zeros and never cuts digits: "S009" shifted by 1
        // becomes "S010", "S9" becomes "S10", and "S099" becomes "S100".
        const QString digits = QStringLiteral("%1").arg(target, width, 10, QChar(u'0'));
        // With seven digits the label would still parse, as an alphanumeric one that no longer
        // continues the sequence; such a shift has no answer.
        auto shifted = parse_page_locator(parts->prefix + digits + parts->suffix);
        if (!shifted || shifted->kind != PageLocatorKind::Prefixed)
            return std::nullopt;
        return shifted;
    }
    case PageLocatorKind::Alphanumeric:
        break;
    }
    return std::nullopt;
}

} // namespace velmoran
