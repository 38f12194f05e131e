#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmoran::json {

using Json = nlohmann::ordered_json;

// Every JSON text the system writes goes through dump(): file formats fix indentation, escaping,
// separators and key order, and floats must read back bit for bit (shortest round trip, "1.0"
// keeps its ".0", 1e16 prints as "1e+16"), which nlohmann's own dump cannot all express.
struct DumpOptions {
    int indent = -1;                  // < 0: one line; >= 0: a newline and this many spaces per level
    bool ensure_ascii = true;         // escape every non-ASCII character as \uXXXX (surrogate pairs)
    std::string item_separator = ", ";
    std::string key_separator = ": ";
    bool sort_keys = false;           // by code point, as the key's UTF-8 bytes sort

    // One line, ", " and ": ", ASCII only.
    static DumpOptions standard();
    // One line, "," and ":" (wire formats, lock and state files).
    static DumpOptions compact(bool ascii = true);
    // Indented with "," and ": " at the line ends, non-ASCII kept unless asked.
    static DumpOptions pretty(int indent, bool ascii = false);
};

std::string dump(const Json& value, const DumpOptions& options = DumpOptions::standard());
QByteArray dump_bytes(const Json& value, const DumpOptions& options = DumpOptions::standard());

// The shortest text that reads back as the same double, written the way the stored files expect.
std::string format_double(double value);

// Deepest nesting of arrays and objects that parse() accepts. Copying, comparing and writing a
// value recurse once per level, so deeper text would exhaust the stack long after it was read.
inline constexpr int MAX_NESTING_DEPTH = 512;

// Parses UTF-8 JSON text; throws JsonError (a velmoran::Error) with the parser's message. Text
// nested deeper than `max_depth` levels (at most MAX_NESTING_DEPTH; a larger value counts as
// that) is malformed and throws the same way.
Json parse(const QByteArray& bytes, int max_depth = MAX_NESTING_DEPTH);

// Conversions between Qt text and the UTF-8 strings nlohmann keeps.
std::string to_utf8(const QString& text);
QString to_qstring(const std::string& utf8);
// The value as text when it is a string, else `fallback`.
QString string_or(const Json& value, const QString& fallback = {});

// A whole number the way Python's int() reads a JSON value: integers, finite reals (truncated),
// truth values and integer text; none for anything else or out of range.
std::optional<qint64> to_integer(const Json& value);

} // namespace velmoran::json
