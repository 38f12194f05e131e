/*
 * Writes JSON text in a fixed layout, reads it back with a bound on nesting, and converts single
 * values to Qt types. Output runs from dump through the recursive write_value, which hands strings
 * to write_string and floating-point numbers to format_double. Input is first scanned for depth by
 * parse; then nlohmann's parser drives DomBuilder event by event, or builds the value itself when
 * the caller passes a callback. Parser exceptions are turned into the local JsonError, so callers
 * deal with Error alone.
 */
#include "util/json_text.h"

#include "util/errors.h"
#include "util/json_text_callback.h"
#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace velmoran::json {

namespace {

// The type is visible only here; code elsewhere catches it as Error.
class JsonError : public Error {
public:
    using Error::Error;
};

void append_hex4(std::string& out, unsigned value)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at `i`; throws on malformed input so that a bad string is
// never written out half-escaped.
char32_t decode_utf8(const std::string& s, std::size_t& i)
{
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the
    // comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        throw JsonError(QStringLiteral("Invalid UTF-8 in JSON string"));
    }
    // The last byte needed is at i + extra, so that index must still lie inside the string.
    if (i + extra >= s.size())
        throw JsonError(QStringLiteral("Truncated UTF-8 in JSON string"));
    // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, the next byte makes
    // 0x82 and the last 0x20AC, the euro sign.
    for (int k = 1; k <= extra; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            throw JsonError(QStringLiteral("Invalid UTF-8 in JSON string"));
        cp = (cp << 6) | (next & 0x3F);
    }
    // Moves past the whole sequence; write_string measures the raw bytes by how far `i` has moved.
    i += extra + 1;
    return cp;
}

// Quotes and escapes one string, for values and object keys alike. Each `continue` in the switch
// goes to the outer loop, so a character with a short escape never reaches the tests below it.
void write_string(std::string& out, const std::string& s, bool ensure_ascii)
{
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            append_hex4(out, c);
            ++i;
            continue;
        }
        if (c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = decode_utf8(s, i);
        // The bytes are copied unchanged, but only after decode_utf8 has accepted them, so
        // malformed text throws in this mode too.
        if (!ensure_ascii) {
            out.append(s, start, i - start);
        } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_hex4(out, cp);
        }
    }
    out += '"';
}

void write_newline(std::string& out, const DumpOptions& o, int level)
{
    out += '\n';
    // Callers get here only with indent >= 0; a negative one would turn into a huge count in the
    // cast. With indent 0 the line breaks stay and the blanks vanish.
    out.append(static_cast<std::size_t>(o.indent) * level, ' ');
}

// Item separator at a line end carries no trailing blank.
std::string line_item_separator(const DumpOptions& o)
{
    std::string sep = o.item_separator;
    while (!sep.empty() && sep.back() == ' ')
        sep.pop_back();
    return sep;
}

// Appends one value and recurses for its children, with `level` counting the containers around it.
// A negative indent keeps everything on one line. If a nested value throws, `out` is left half
// written; dump then discards it with the exception.
void write_value(std::string& out, const Json& v, const DumpOptions& o, int level)
{
    const bool pretty = o.indent >= 0;
    switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_double(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::binary: throw JsonError(QStringLiteral("Binary values cannot be written as JSON"));
    case Json::value_t::discarded: throw JsonError(QStringLiteral("Discarded JSON value"));
    case Json::value_t::array: {
        // Empty containers return early, so pretty output shows [] and not two brackets on
        // separate lines.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        const std::string sep = pretty ? line_item_separator(o) : o.item_separator;
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += sep;
            first = false;
            if (pretty)
                write_newline(out, o, level + 1);
            write_value(out, item, o, level + 1);
        }
        if (pretty)
            write_newline(out, o, level);
        out += ']';
        return;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            return;
        }
        // Iterators are sorted instead of the members, so the const value keeps its own order and
        // nothing is copied.
        std::vector<Json::const_iterator> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            items.push_back(it);
        // Keys compare byte by byte as UTF-8, so "Z" comes before "a".
        if (o.sort_keys)
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.key() < b.key(); });
        out += '{';
        const std::string sep = pretty ? line_item_separator(o) : o.item_separator;
        bool first = true;
        for (const auto& it : items) {
            if (!first)
                out += sep;
            first = false;
            if (pretty)
                write_newline(out, o, level + 1);
            write_string(out, it.key(), o.ensure_ascii);
            out += o.key_separator;
            write_value(out, it.value(), o, level + 1);
        }
        if (pretty)
            write_newline(out, o, level);
        out += '}';
        return;
    }
    }
}

// Builds the value nlohmann's own parser builds, event by event. Its objects keep their keys in
// order in a vector and find a key by walking it, so every key of an object read from text walks
// all keys before it: an object of n keys costs n² / 2 comparisons (an index manifest lists every
// source). Objects past a few keys get a hash index beside them while they are read. A repeated
// key keeps its first place and takes the later value, as nlohmann's parser does.
class DomBuilder {
public:
    explicit DomBuilder(Json& root) : _root(root) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    // The number's source text is dropped; only the double is kept, and format_double later
    // chooses the digits anew.
    bool number_float(Json::number_float_t value, const std::string&) { return place(Json(value)); }
    // The lexer clears its buffer before each token, so the text can be taken.
    bool string(std::string& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json(Json::binary(std::move(value)))); }
    // The size hint is not used, as text does not announce how many members follow.
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Finds or adds the member and points _member at it for the value event that follows. In
    // {"a":1,"b":2,"a":3} the third key finds place 0, so the result is a = 3, b = 2.
    bool key(std::string& name)
    {
        Frame& frame = _stack.back();
        // The members as the vector they are, to reach them by place.
        auto& members = static_cast<Json::object_t::Container&>(*frame.value->get_ptr<Json::object_t*>());
        std::size_t found = members.size();
        if (frame.index) {
            if (const auto at = frame.index->find(name); at != frame.index->end())
                found = at->second;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    found = i;
                    break;
                }
            }
        }
        if (found == members.size()) {
            // The index must copy the name before it is moved into the members.
            if (frame.index)
                frame.index->emplace(name, found);
            members.emplace_back(std::move(name), nullptr);
            // Built once, when the 16th key has been added, and it covers that key too. It stores
            // places rather than pointers, because the vector moves its elements as it grows.
            if (!frame.index && members.size() >= INDEXED_OBJECT_KEYS) {
                frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                frame.index->reserve(members.size() * 2);
                for (std::size_t i = 0; i < members.size(); ++i)
                    frame.index->emplace(members[i].first, i);
            }
        }
        // Taken only after any growth of the vector, which would have left an earlier pointer
        // dangling.
        _member = &members[found].second;
        return true;
    }

    // Throwing here leaves sax_parse at once, and parse turns the exception into a JsonError. A
    // template is used so that the concrete exception type is thrown, not a sliced base.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        throw error;
    }

private:
    static constexpr std::size_t INDEXED_OBJECT_KEYS = 16;

    // One open container. The index stays null for arrays and for objects below the key limit.
    struct Frame {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    // Where the next value goes: the root, the end of the open array, or the member just named.
    // The returned pointer stays valid while the value is open: its container grows only after
    // the value is closed.
    Json* slot(Json&& value)
    {
        // An empty stack means the outermost value, be it a container or a lone scalar.
        if (_stack.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Json& parent = *_stack.back().value;
        if (parent.is_array()) {
            parent.get_ptr<Json::array_t*>()->push_back(std::move(value));
            return &parent.get_ptr<Json::array_t*>()->back();
        }
        *_member = std::move(value);
        return _member;
    }
    bool place(Json&& value)
    {
        slot(std::move(value));
        return true;
    }
    bool open(Json&& container)
    {
        // The container is put in its final place before it is pushed, so its children are built
        // there and nothing has to be moved on close.
        _stack.push_back({slot(std::move(container)), nullptr});
        return true;
    }
    bool close()
    {
        // _member may still point into the container just closed. That does no harm: in a parent
        // object a key event sets it again before the next value, and a parent array does not use
        // it.
        _stack.pop_back();
        return true;
    }

    Json& _root;
    Json* _member = nullptr;
    std::vector<Frame> _stack;
};

} // namespace

DumpOptions DumpOptions::standard()
{
    return DumpOptions{};
}

DumpOptions DumpOptions::compact(bool ascii)
{
    DumpOptions o;
    o.ensure_ascii = ascii;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
}

DumpOptions DumpOptions::pretty(int indent, bool ascii)
{
    DumpOptions o;
    o.indent = indent;
    o.ensure_ascii = ascii;
    o.item_separator = ",";
    o.key_separator = ": ";
    return o;
}

// Lays out a double so that reading the text gives the same value back, and so that a finite one
// always shows a point or an exponent and thus stays a float when parsed again.
std::string format_double(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, then laid out with the exponent rule of the stored files:
    // positional notation for decimal exponents from -4 to 15, scientific otherwise.
    char buffer[64];
    // The scientific form has one digit before the point, so digits and exponent can be picked
    // apart: 1500 arrives as "1.5e+03", giving digits "15" and exponent 3.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    const bool negative = sci.front() == '-';
    if (negative)
        sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        // 0.00012 has digits "12" and exponent -4: three zeros follow "0." and then the digits.
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // The digits end before the point: "15" with exponent 3 needs 4 places, so two zeros
            // are added, and the result is 1500.0.
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "125" with exponent 1 is cut after two of them,
            // giving 12.5.
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp_text[16];
    // The exponent carries a sign and at least two digits, as in 1e+16 or 1.5e-07.
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
    return out;
}

std::string dump(const Json& value, const DumpOptions& options)
{
    std::string out;
    write_value(out, value, options, 0);
    return out;
}

QByteArray dump_bytes(const Json& value, const DumpOptions& options)
{
    const std::string text = dump(value, options);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

Json parse(const QByteArray& bytes, int max_depth)
{
    return parse(bytes, nullptr, max_depth);
}

Json parse(const QByteArray& bytes, const Json::parser_callback_t& callback, int max_depth)
{
    // Callers can lower the limit but not raise it past MAX_NESTING_DEPTH. A limit of 0 admits
    // scalars only.
    max_depth = std::clamp(max_depth, 0, MAX_NESTING_DEPTH);
    // nlohmann's parser keeps its own stack and survives any depth, so the text is measured first
    // and never handed over when it is too deep. Brackets inside strings do not count; whatever
    // else is wrong with the text is left to the parser.
    int depth = 0;
    bool in_string = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, [[1]] passes and the third bracket of [[[ throws.
            if (++depth > max_depth)
                throw JsonError(QStringLiteral("JSON text is nested deeper than %1 levels").arg(max_depth));
        } else if (c == ']' || c == '}') {
            // Closing brackets are not matched by kind, and the count may drop below zero; the
            // parser rejects such text itself.
            --depth;
        }
    }
    try {
        // DomBuilder has no callback support, so a callback takes nlohmann's own builder, without
        // the key index.
        if (callback)
            return Json::parse(bytes.constBegin(), bytes.constEnd(), callback);
        Json root;
        DomBuilder builder(root);
        // The result needs no check, because DomBuilder returns true from its events and throws on
        // a parse error.
        Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &builder);
        return root;
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(QString::fromUtf8(e.what()));
    }
}

std::string to_utf8(const QString& text)
{
    return text.toStdString();
}

QString to_qstring(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

QString string_or(const Json& value, const QString& fallback)
{
    return value.is_string() ? QString::fromStdString(value.get_ref<const std::string&>()) : fallback;
}

std::optional<qint64> to_integer(const Json& value)
{
    // True for signed and unsigned numbers alike, so unsigned values past the qint64 range have to
    // be sorted out before the conversion.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound lies just under 2^63, about 9.223e18, beyond which the cast is undefined.
        // Within it the fraction is cut towards zero: -2.7 becomes -2.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return std::nullopt;
        return static_cast<qint64>(number);
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_string())
        return text::parse_int(to_qstring(value.get<std::string>()));
    // Null, arrays and objects have no integer reading.
    return std::nullopt;
}

} // namespace velmoran::json
