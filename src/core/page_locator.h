#pragma once

#include "util/json_text.h"

#include <QString>
#include <QVariant>

#include <optional>
#include <variant>

namespace velmoran {

enum class PageLocatorKind { Numeric, Roman, Prefixed, Alphanumeric };

// "numeric", "roman", "prefixed", "alphanumeric".
QString to_string(PageLocatorKind kind);
std::optional<PageLocatorKind> page_locator_kind_from_string(const QString& value);

// The page label printed on a page (42, iv, S12), never a PDF page index.
struct PageLocator {
    QString value;                // numeric: digits without leading zeros; otherwise as normalised
    PageLocatorKind kind = PageLocatorKind::Numeric;
    std::optional<int> ordinal;   // position in its sequence where unambiguous; none for alphanumeric

    // The ordinal of a numeric label; none for every other kind.
    std::optional<int> numeric_value() const;

    bool operator==(const PageLocator&) const = default;
};

// Whatever a caller holds as a page label: a locator, a text, a number, a database value or a
// JSON value. Absent values and truth values count as no label.
class LocatorInput {
public:
    LocatorInput() = default;
    LocatorInput(std::nullopt_t) {}
    LocatorInput(const PageLocator& locator) : _value(locator) {}
    LocatorInput(const std::optional<PageLocator>& locator);
    LocatorInput(const QString& text) : _value(text) {}
    LocatorInput(const char* text) : _value(QString::fromUtf8(text)) {}
    LocatorInput(bool) {}
    LocatorInput(int number) : _value(static_cast<qint64>(number)) {}
    LocatorInput(qint64 number) : _value(number) {}
    LocatorInput(double number) : _value(number) {}
    LocatorInput(const QVariant& value);
    LocatorInput(const json::Json& value);

    using Value = std::variant<std::monostate, PageLocator, QString, qint64, double>;
    const Value& value() const { return _value; }

private:
    Value _value;
};

// A page label's place in a running sequence: labels with equal signatures continue one another.
struct PageLocatorSignature {
    PageLocatorKind kind;
    QString first;   // roman: "upper" or "lower"; prefixed: the letters and their separator
    QString second;  // prefixed: the suffix with its separator
    int width = 0;   // prefixed: the digit count when the digits start with 0

    bool operator==(const PageLocatorSignature&) const = default;
};

// Validates and normalises a label; none for anything that is not a page label. Never fails.
std::optional<PageLocator> parse_page_locator(const LocatorInput& value);

// "22–23": the labels of a passage's first and last page joined by an en dash, when both count
// in a sequence: of one sequence the second after the first, or of two ("xii–1", front matter
// into the body). None otherwise (a label without a sequence, or a range that runs backwards).
std::optional<QString> page_range_text(const PageLocator& first, const PageLocator& last);
// A stored page range ("22–23", "iv-vi", "xii–1"): both sides page labels that page_range_text
// joins; normalised as it does. None for anything else.
std::optional<QString> parse_page_range(const LocatorInput& value);

// The locator text of a stored citation: its `page_locator` when that parses as a label or a
// page range, else its `page_number` when that parses, else none. `row` is a JSON object; missing keys read as none.
std::optional<QString> page_locator_value(const json::Json& row);
std::optional<QString> page_locator_value(const LocatorInput& page_locator, const LocatorInput& page_number);

// The number of a label that parses as numeric.
std::optional<int> numeric_page_value(const LocatorInput& locator);

// None for alphanumeric labels and for values that do not parse.
std::optional<PageLocatorSignature> page_locator_sequence_signature(const LocatorInput& locator);

// The label `delta` pages further on (back when negative), in the same sequence, or none.
std::optional<PageLocator> shift_page_locator(const LocatorInput& locator, int delta);

} // namespace velmoran
