#include "core/search_engine.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// Reading chunk files. A search over sources whose chunk files the index-file cache cannot hold
// spends much of its time in the general JSON parser, which reads byte by byte through an input
// adapter. The files the index writes use a small part of JSON: arrays, objects, plain strings
// with the short escapes, whole numbers, true, false and null. That part is read here in one
// tight pass into the same value the general parser builds (non-negative whole numbers unsigned,
// negative ones signed, keys in their order). Anything outside it, including anything malformed,
// goes to the general parser, so every error and every unusual text is handled exactly as before.
namespace velmoran {

namespace {

using Json = json::Json;

class PlainJsonReader {
public:
    PlainJsonReader(const char* begin, const char* end) : _p(begin), _end(end) {}

    std::optional<Json> read()
    {
        Json value;
        if (!read_value(value, 0))
            return std::nullopt;
        skip_blanks();
        if (_p != _end)
            return std::nullopt;
        return value;
    }

private:
    // Chunk files nest three levels (array, entry, script list); deeper text is left to the
    // general parser and its own depth rule.
    static constexpr int MAX_DEPTH = 8;
    // Up to 18 digits a whole number cannot overflow 64 bits.
    static constexpr int MAX_DIGITS = 18;

    const char* _p;
    const char* _end;

    void skip_blanks()
    {
        while (_p != _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t'))
            ++_p;
    }

    bool literal(const char* word, size_t size)
    {
        if (size_t(_end - _p) < size || std::char_traits<char>::compare(_p, word, size) != 0)
            return false;
        _p += size;
        return true;
    }

    bool read_value(Json& out, int depth)
    {
        skip_blanks();
        if (_p == _end)
            return false;
        switch (*_p) {
        case '[':
            return depth < MAX_DEPTH && read_array(out, depth + 1);
        case '{':
            return depth < MAX_DEPTH && read_object(out, depth + 1);
        case '"': {
            std::string text;
            if (!read_string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true", 4);
        case 'f':
            out = false;
            return literal("false", 5);
        case 'n':
            out = nullptr;
            return literal("null", 4);
        default:
            return read_whole_number(out);
        }
    }

    bool read_array(Json& out, int depth)
    {
        ++_p;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_blanks();
        if (_p != _end && *_p == ']') {
            ++_p;
            return true;
        }
        for (;;) {
            Json item;
            if (!read_value(item, depth))
                return false;
            items.push_back(std::move(item));
            skip_blanks();
            if (_p == _end)
                return false;
            if (*_p == ']') {
                ++_p;
                return true;
            }
            if (*_p != ',')
                return false;
            ++_p;
        }
    }

    bool read_object(Json& out, int depth)
    {
        ++_p;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skip_blanks();
        if (_p != _end && *_p == '}') {
            ++_p;
            return true;
        }
        for (;;) {
            skip_blanks();
            std::string key;
            if (_p == _end || *_p != '"' || !read_string(key))
                return false;
            skip_blanks();
            if (_p == _end || *_p != ':')
                return false;
            ++_p;
            Json value;
            if (!read_value(value, depth))
                return false;
            // A repeated key is resolved by the general parser's own rule.
            if (!members.emplace(std::move(key), std::move(value)).second)
                return false;
            skip_blanks();
            if (_p == _end)
                return false;
            if (*_p == '}') {
                ++_p;
                return true;
            }
            if (*_p != ',')
                return false;
            ++_p;
        }
    }

    // Length of the well-formed UTF-8 sequence at _p (RFC 3629: no overlong forms, no surrogates,
    // nothing above U+10FFFF), or 0.
    size_t sequence_length() const
    {
        const auto byte = [&](size_t k) { return _p + k < _end ? std::uint8_t(_p[k]) : std::uint8_t(0); };
        const auto in = [](std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; };
        const std::uint8_t lead = byte(0);
        if (in(lead, 0xC2, 0xDF))
            return in(byte(1), 0x80, 0xBF) ? 2 : 0;
        if (lead == 0xE0)
            return in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF))
            return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        if (lead == 0xED)
            return in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        if (lead == 0xF0)
            return in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        if (in(lead, 0xF1, 0xF3))
            return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        if (lead == 0xF4)
            return in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        return 0;
    }

    // Whether none of eight bytes ends or escapes a string, is a control character or belongs to
    // a multi-byte sequence (each test exact for the word as a whole).
    static bool plain_word(std::uint64_t word)
    {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const auto has_below = [&](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
        return ((word & highs) | has_below(word, 0x20) | has_below(word ^ (ones * '"'), 1)
                | has_below(word ^ (ones * '\\'), 1))
               == 0;
    }

    bool read_string(std::string& out)
    {
        ++_p;
        const char* run = _p;
        for (;;) {
            // Chunk texts are long runs of plain characters: skip them a word at a time.
            while (_end - _p >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, _p, sizeof word);
                if (!plain_word(word))
                    break;
                _p += 8;
            }
            if (_p == _end)
                return false;
            const auto c = std::uint8_t(*_p);
            if (c == '"') {
                out.append(run, _p);
                ++_p;
                return true;
            }
            if (c == '\\') {
                out.append(run, _p);
                if (++_p == _end)
                    return false;
                switch (*_p) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;  // \u escapes and errors
                }
                run = ++_p;
                continue;
            }
            if (c < 0x20)
                return false;
            if (c < 0x80) {
                ++_p;
                continue;
            }
            const size_t length = sequence_length();
            if (length == 0)
                return false;
            _p += length;
        }
    }

    bool read_whole_number(Json& out)
    {
        const bool negative = *_p == '-';
        if (negative)
            ++_p;
        const char* digits = _p;
        std::uint64_t value = 0;
        while (_p != _end && *_p >= '0' && *_p <= '9')
            value = value * 10 + std::uint64_t(*_p++ - '0');
        const auto count = _p - digits;
        if (count == 0 || count > MAX_DIGITS || (*digits == '0' && count > 1))
            return false;
        // Fractions and exponents are left to the general parser.
        if (_p != _end && (*_p == '.' || *_p == 'e' || *_p == 'E'))
            return false;
        if (negative)
            out = -std::int64_t(value);
        else
            out = value;
        return true;
    }
};

} // namespace

json::Json SearchEngine::_parse_chunk_file(const QByteArray& bytes)
{
    if (std::optional<Json> value = PlainJsonReader(bytes.constData(), bytes.constData() + bytes.size()).read())
        return std::move(*value);
    return json::parse(bytes);
}

} // namespace velmoran
