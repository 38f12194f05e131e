/*
 * Turns text into token ids by a best-scoring split over a scored vocabulary, all loaded from a
 * JSON tokenizer description. Loading streams the vocabulary into a trie and a score list, and
 * turns the rest into normaliser steps, an optional word-marker rule, added tokens and a template
 * of special tokens; components it can't run are refused. Encoding first cuts added tokens out of
 * the raw text, then normalises each stretch between them, splits it into words and runs the path
 * search per word. Through all these steps each character carries its range in the original text,
 * so tokens can report where they came from. Truncation, trimming of spans, special tokens and
 * batch padding come last, in that order.
 */
#include "core/subword_tokenizer.h"

#include "util/json_text_callback.h"
#include "util/text.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <variant>

namespace velmoran {

namespace {

using Json = json::Json;
using Span = std::pair<qsizetype, qsizetype>;

// Raises the TokenizerError used for bad files and for text that can't be encoded. Being noreturn,
// it may end a function that returns a value, as the token_id lambda in from_json does.
[[noreturn]] void fail(const QString& message)
{
    throw TokenizerError(message);
}

// Refuses a component by name at load time, so a file that needs other behaviour is never encoded
// with nearly right ids.
[[noreturn]] void unsupported(const QString& what)
{
    fail(QStringLiteral("Unsupported tokenizer component: ") + what);
}

// The object check comes first because value() throws on any other JSON kind. A null or missing
// component therefore gives an empty type, which the callers report as "without a type".
QString type_of(const Json& node)
{
    return node.is_object() ? json::string_or(node.value("type", Json())) : QString();
}

std::u32string to_u32(const QString& value)
{
    return text::to_code_points(value);
}

std::u32string to_u32(const std::string& utf8)
{
    return to_u32(QString::fromStdString(utf8));
}

// The character map is keyed by UTF-8 bytes, so code points are encoded again before a lookup.
// U+2581, for example, takes the three-byte branch and becomes E2 96 81.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// A piece of text on its way through the normalisers: each character remembers the code-point
// range of the original text it came from; an inserted character remembers an empty range.
struct Normalized {
    std::u32string chars;
    std::vector<Span> align;

    void push(char32_t c, Span from)
    {
        chars.push_back(c);
        align.push_back(from);
    }
};

// Smallest range that covers the original text of characters [begin, end). Empty ranges, which
// belong to inserted characters, are skipped so that they can't stretch the result: {5,5}, {5,6},
// {6,7} give {5,7}. If all of them are empty, the result is an empty range at the first one's
// position.
Span join(const std::vector<Span>& align, std::size_t begin, std::size_t end)
{
    qsizetype start = std::numeric_limits<qsizetype>::max();
    qsizetype stop = -1;
    for (std::size_t i = begin; i < end; ++i) {
        if (align[i].first == align[i].second)
            continue;
        start = std::min(start, align[i].first);
        stop = std::max(stop, align[i].second);
    }
    if (stop < 0) {
        const qsizetype at = begin < align.size() ? align[begin].first : 0;
        return {at, at};
    }
    return {start, stop};
}

// The sentencepiece character map: a darts-clone double array over UTF-8 keys whose values are
// offsets of NUL-terminated replacements in the blob that follows it.
class Charsmap {
public:
    explicit Charsmap(const QByteArray& blob)
    {
        if (blob.size() < 4)
            fail(QStringLiteral("Invalid precompiled character map."));
        // The blob opens with the byte length of the double array, lowest byte first; the loop
        // reads it from the top byte down. It must be a multiple of 4 and fit in what follows the
        // header, or the unit loop below would read past the end.
        std::uint32_t trie_size = 0;
        for (int i = 3; i >= 0; --i)
            trie_size = (trie_size << 8) | std::uint8_t(blob[i]);
        if (trie_size % 4 != 0 || qsizetype(trie_size) > blob.size() - 4)
            fail(QStringLiteral("Invalid precompiled character map."));
        _units.resize(trie_size / 4);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob.constData()) + 4;
        // Units are put together byte by byte, so the result depends neither on the machine's byte
        // order nor on the alignment of the blob.
        for (std::size_t i = 0; i < _units.size(); ++i)
            _units[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8
                        | std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
        // QByteArray keeps a NUL after its data, so the last replacement ends properly even when
        // the blob stops without one.
        _normalized = blob.mid(4 + trie_size);
        // transform() reads unit 0 without a check and relies on this.
        if (_units.empty())
            fail(QStringLiteral("Invalid precompiled character map."));
    }

    // The replacement of the shortest key that is a prefix of `key`, as the reference library
    // takes it; nullptr when no key is.
    const char* transform(const std::string& key) const
    {
        std::size_t node = 0;
        // Unit layout as used here: the low 8 bits hold the label, bit 8 says that a key ends
        // here, bit 9 widens the offset, the bits from 10 up hold the offset, and bit 31 marks a
        // value unit.
        std::uint32_t unit = _units[0];
        node ^= offset(unit);
        for (unsigned char c : key) {
            node ^= c;
            if (node >= _units.size())
                return nullptr;
            unit = _units[node];
            // Bit 31 is part of the comparison so that a value unit is never taken for an edge
            // whose label happens to match.
            if ((unit & ((1U << 31) | 0xFF)) != c)
                return nullptr;
            node ^= offset(unit);
            // A key ends at this node, and its value sits in the unit the offset leads to.
            // Returning here, without reading on, is what makes the shortest key win; a longest
            // match would change the ids the model was trained on.
            if ((unit >> 8) & 1) {
                if (node >= _units.size())
                    return nullptr;
                const std::uint32_t value = _units[node] & ((1U << 31) - 1);
                // The value is an offset into the replacement blob, so one outside it counts as no
                // match instead of giving a pointer past the data.
                if (qsizetype(value) >= _normalized.size())
                    return nullptr;
                return _normalized.constData() + value;
            }
        }
        return nullptr;
    }

private:
    // With bit 9 set the shift is 512 >> 6 = 8, so the offset is a multiple of 256; without it the
    // shift is 0.
    static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

    std::vector<std::uint32_t> _units;
    QByteArray _normalized;
};

struct PrecompiledStep {
    Charsmap map;
};

// Three ways to match, tried in this order by apply_normalizers: the native run when repeat_min is
// above 0, then the regex, then the literal. Each match is replaced by `content`, which may be
// empty and then deletes the match.
struct ReplaceStep {
    // A pattern that is one literal character repeated at least `repeat_min` times (the blank
    // runs the models' files collapse) is matched natively; other patterns by the regex engine.
    char32_t repeat_char = 0;
    int repeat_min = 0;
    std::optional<QRegularExpression> regex;
    QString literal;
    std::u32string content;
};

using NormalizerStep = std::variant<PrecompiledStep, ReplaceStep>;

// Always puts a marker before each stretch of text between added tokens, First only before a
// stretch that starts at position 0 of the text.
enum class PrependScheme { Always, First, Never };

// Spaces become `replacement`, and with `split` on each marker starts a new word that goes through
// the path search by itself.
struct Metaspace {
    char32_t replacement = U'\u2581';
    PrependScheme prepend = PrependScheme::Always;
    bool split = true;
};

// A token matched literally in the raw text, before any normaliser runs. lstrip and rstrip widen
// its span over neighbouring whitespace, which then isn't encoded; single_word refuses a match
// that touches a letter, a digit or "_".
struct AddedToken {
    std::u32string content;
    std::int64_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool special = false;
};

// One slot of the output template: either the place where the text's tokens go or a fixed list of
// special ids.
struct TemplateItem {
    bool sequence = false;
    std::vector<std::int64_t> ids;  // a special token's ids
    std::int64_t type_id = 0;
};

// Roberta is stored as a ready-made template in `single`, so encode() has a single path for both
// kinds. With None the list stays empty and no special tokens are added.
struct PostProcessor {
    enum class Kind { None, Template, Roberta } kind = Kind::None;
    std::vector<TemplateItem> single;
    bool trim_offsets = false;
};

// Trie of the vocabulary over code points: one open-addressing table of edges keyed by
// (node, character), so building 250000 pieces costs no allocation per edge.
class PieceTrie {
public:
    void insert(const std::u32string& piece, std::int32_t id)
    {
        std::int32_t node = 0;
        for (char32_t c : piece) {
            // Growing at half load, before the edge goes in, keeps free slots in the table;
            // slot_of() needs at least one to end its probing. It also creates the table on the
            // first insert.
            if ((_used + 1) * 2 > _slots.size())
                grow();
            const std::uint64_t k = key(node, c);
            std::size_t at = slot_of(k);
            if (_slots[at].key == EMPTY) {
                // The new node's number is the current size of _node_piece, so the entry for it
                // must be pushed right after.
                _slots[at] = Slot{k, std::int32_t(_node_piece.size())};
                ++_used;
                _node_piece.push_back(-1);
            }
            node = _slots[at].value;
        }
        // If a piece occurs twice, the first id stays.
        if (_node_piece[std::size_t(node)] < 0)
            _node_piece[std::size_t(node)] = id;
    }

    std::int32_t child(std::int32_t node, char32_t c) const
    {
        // With no slots the mask in slot_of() would wrap around and index an empty vector.
        if (_slots.empty())
            return -1;
        const Slot& slot = _slots[slot_of(key(node, c))];
        return slot.key == EMPTY ? -1 : slot.value;
    }

    // -1 for a node that is only a prefix of longer pieces.
    std::int32_t piece(std::int32_t node) const { return _node_piece[std::size_t(node)]; }

    // Exact lookup: a mere prefix of a piece gives -1, and so does empty text, which would
    // otherwise ask the root.
    std::int32_t find(const std::u32string& piece) const
    {
        std::int32_t node = 0;
        for (char32_t c : piece)
            if ((node = child(node, c)) < 0)
                return -1;
        return piece.empty() ? -1 : this->piece(node);
    }

private:
    static constexpr std::uint64_t EMPTY = ~std::uint64_t(0);
    struct Slot {
        std::uint64_t key = EMPTY;
        std::int32_t value = -1;
    };

    // A code point fits in 21 bits, so node and character never overlap in the key. Node numbers
    // are non-negative 32-bit values, so no key can reach the all-ones EMPTY.
    static std::uint64_t key(std::int32_t node, char32_t c) { return std::uint64_t(node) << 21 | c; }

    // Gives the slot that holds `k`, or the free slot where it belongs. The shift folds high bits
    // into the low ones, since only the low ones survive the mask; the mask works because table
    // sizes are powers of two (1024, then doubled).
    std::size_t slot_of(std::uint64_t k) const
    {
        std::uint64_t h = k * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
        std::size_t at = std::size_t(h) & (_slots.size() - 1);
        while (_slots[at].key != EMPTY && _slots[at].key != k)
            at = (at + 1) & (_slots.size() - 1);
        return at;
    }

    void grow()
    {
        std::vector<Slot> old = std::move(_slots);
        _slots.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
        // A slot's place depends on the table size, so every edge is placed anew. Node numbers are
        // kept in the values and don't change.
        for (const Slot& slot : old)
            if (slot.key != EMPTY)
                _slots[slot_of(slot.key)] = slot;
    }

    std::vector<Slot> _slots;
    std::size_t _used = 0;
    // Entry 0 is the root, which exists before any insert and carries no piece.
    std::vector<std::int32_t> _node_piece{-1};
};

// Appends the code points of UTF-8 text the JSON parser has already checked.
void decode_utf8(const char* data, std::size_t size, std::u32string& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if (c < 0xE0 && i + 1 < size) {
            out.push_back(char32_t(c & 0x1F) << 6 | (bytes[i + 1] & 0x3F));
            i += 2;
        } else if (c < 0xF0 && i + 2 < size) {
            out.push_back(char32_t(c & 0x0F) << 12 | char32_t(bytes[i + 1] & 0x3F) << 6 | (bytes[i + 2] & 0x3F));
            i += 3;
        } else if (i + 3 < size) {
            out.push_back(char32_t(c & 0x07) << 18 | char32_t(bytes[i + 1] & 0x3F) << 12
                          | char32_t(bytes[i + 2] & 0x3F) << 6 | (bytes[i + 3] & 0x3F));
            i += 4;
        } else {
            // A sequence cut off by the end of the data becomes one U+FFFD and ends the loop.
            out.push_back(0xFFFD);
            i = size;
        }
    }
}

// Whether a character may continue the grapheme cluster before it (or, for prepended marks,
// join the next one). Text without any of these is one cluster per code point, which spares the
// full segmentation for most text.
bool may_join_cluster(char32_t c)
{
    // Below U+0300 only a carriage return matters, because CR LF forms one cluster.
    if (c < 0x300)
        return c == U'\r';
    const auto category = QChar::category(c);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
        || category == QChar::Mark_Enclosing)
        return true;
    // The ranges may be too wide without harm: a character listed needlessly only costs a full
    // segmentation. One that is left out would split its cluster and could change the ids, so
    // extend this list when in doubt.
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)
           || (c >= 0xFF9E && c <= 0xFF9F) || (c >= 0x1F3FB && c <= 0x1F3FF)
           || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x1F1E6 && c <= 0x1F1FF)
           || (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF)
           || (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891
           || c == 0x08E2 || c == 0x0D4E || (c >= 0x11000 && c <= 0x11FFF);
}

// The span counts code points of the whole original text, not of the segment or the normalised
// form.
struct RawToken {
    std::int64_t id;
    Span span;
};

} // namespace

// Everything read from the tokenizer file. It is filled by from_json and only read afterwards. Ids
// index `scores`, and the trie leads from characters to those ids; added_by_first holds indices
// into `added`, so that list must not be reordered once the index is built.
struct SubwordTokenizer::Data {
    std::vector<AddedToken> added;
    std::vector<std::pair<char32_t, std::vector<std::size_t>>> added_by_first;  // longest first
    std::vector<NormalizerStep> normalizers;
    std::optional<Metaspace> metaspace;
    std::vector<double> scores;
    PieceTrie trie;
    std::optional<std::int64_t> unk_id;
    double unk_score = 0;
    PostProcessor post;
    QHash<QString, std::int64_t> added_ids;

    void apply_normalizers(Normalized& n) const;
    void unigram(const Normalized& n, std::size_t begin, std::size_t end,
                 std::vector<RawToken>& out) const;
    void encode_segment(const std::u32string& text, qsizetype start, qsizetype end,
                        std::vector<RawToken>& out) const;
    std::vector<RawToken> tokens(const std::u32string& text) const;
    std::size_t special_count() const;
};

namespace {

// Appends the steps of one normaliser node in the order they must run. Nested sequences are
// flattened by recursion, and a null node adds nothing.
void load_normalizer(const Json& node, std::vector<NormalizerStep>& steps)
{
    if (node.is_null())
        return;
    const QString type = type_of(node);
    if (type == QLatin1String("Sequence")) {
        const Json& list = node.value("normalizers", Json());
        if (!list.is_array())
            fail(QStringLiteral("Invalid tokenizer normalizer sequence."));
        for (const Json& item : list)
            load_normalizer(item, steps);
    } else if (type == QLatin1String("Precompiled")) {
        // A null map means there is nothing to replace, so no step is added.
        const Json& map = node.value("precompiled_charsmap", Json());
        if (map.is_null())
            return;
        if (!map.is_string())
            fail(QStringLiteral("Invalid precompiled character map."));
        const QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(map.get<std::string>()));
        steps.emplace_back(PrecompiledStep{Charsmap(blob)});
    } else if (type == QLatin1String("Replace")) {
        ReplaceStep step;
        const Json& pattern = node.value("pattern", Json());
        // UseUnicodePropertiesOption makes classes such as \s and \w cover characters beyond
        // ASCII.
        if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string()) {
            QRegularExpression regex(json::to_qstring(pattern["Regex"].get<std::string>()),
                                     QRegularExpression::UseUnicodePropertiesOption);
            if (!regex.isValid())
                fail(QStringLiteral("Invalid tokenizer replace pattern."));
            step.regex = regex;
            // Recognises one plain character followed by {N,} with N from 1 to 99. The pattern "
            // {2,}" gives repeat_char ' ' and repeat_min 2; characters with a meaning in regexes
            // are excluded, so those patterns stay with the engine.
            static const QRegularExpression repeat(QStringLiteral("^([^\\\\.^$|?*+()\\[\\]{}])\\{([1-9][0-9]?),\\}$"));
            if (const auto found = repeat.match(regex.pattern()); found.hasMatch()) {
                step.repeat_char = found.captured(1).at(0).unicode();
                step.repeat_min = found.captured(2).toInt();
            }
        } else if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
            step.literal = json::to_qstring(pattern["String"].get<std::string>());
            // An empty literal would match everywhere, and the search loop in apply_normalizers
            // would never move forward.
            if (step.literal.isEmpty())
                fail(QStringLiteral("Invalid tokenizer replace pattern."));
        } else {
            fail(QStringLiteral("Invalid tokenizer replace pattern."));
        }
        step.content = to_u32(json::string_or(node.value("content", Json())));
        steps.emplace_back(std::move(step));
    } else {
        unsupported(type.isEmpty() ? QStringLiteral("normalizer without a type") : type);
    }
}

// No pre-tokenizer means no marker and no word split: the whole stretch goes through one path
// search.
std::optional<Metaspace> load_pre_tokenizer(const Json& node)
{
    if (node.is_null())
        return std::nullopt;
    const QString type = type_of(node);
    if (type != QLatin1String("Metaspace"))
        unsupported(type.isEmpty() ? QStringLiteral("pre-tokenizer without a type") : type);
    Metaspace meta;
    const std::u32string replacement = to_u32(json::string_or(node.value("replacement", Json()), QStringLiteral("\u2581")));
    // The marker is compared and inserted as one code point, so a longer or empty replacement
    // can't be represented.
    if (replacement.size() != 1)
        fail(QStringLiteral("Invalid Metaspace replacement."));
    meta.replacement = replacement[0];
    if (node.contains("prepend_scheme")) {
        const QString scheme = json::string_or(node["prepend_scheme"]);
        if (scheme == QLatin1String("always"))
            meta.prepend = PrependScheme::Always;
        else if (scheme == QLatin1String("first"))
            meta.prepend = PrependScheme::First;
        else if (scheme == QLatin1String("never"))
            meta.prepend = PrependScheme::Never;
        else
            unsupported(QStringLiteral("Metaspace prepend_scheme ") + scheme);
    } else {
        // Without prepend_scheme the boolean add_prefix_space decides: false gives Never, while
        // true, a missing value or a non-boolean gives Always.
        const Json& add = node.value("add_prefix_space", Json(true));
        meta.prepend = add.is_boolean() && !add.get<bool>() ? PrependScheme::Never : PrependScheme::Always;
    }
    const Json& split = node.value("split", Json(true));
    meta.split = !split.is_boolean() || split.get<bool>();
    return meta;
}

// A missing or non-boolean member counts as false. `node` must be an object, since value() throws
// otherwise; the callers check that first.
bool flag(const Json& node, const char* name)
{
    const Json& value = node.value(name, Json(false));
    return value.is_boolean() && value.get<bool>();
}

} // namespace

// Reads the whole file and leaves all checks of its content to from_json.
SubwordTokenizer SubwordTokenizer::from_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read the tokenizer file: ") + file.errorString());
    return from_json(file.readAll());
}

// Builds the tokenizer in one pass over the JSON plus checks on what remains. The order matters:
// added tokens and the trie must be complete before the post-processor, which looks its special
// tokens up in both.
SubwordTokenizer SubwordTokenizer::from_json(const QByteArray& bytes)
{
    auto data = std::make_unique<Data>();
    // The vocabulary (250000 entries in the real files) goes straight into the trie while the
    // file is read and is never kept as JSON: loading is paid at every worker start.
    QString first_key;
    QString second_key;
    bool vocabulary_ok = true;
    double min_score = std::numeric_limits<double>::max();
    std::u32string piece;
    const Json::parser_callback_t stream_vocabulary = [&](int depth, nlohmann::json::parse_event_t event,
                                                          Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        // Keys of the root object arrive at depth 1 and those of its members at depth 2. A new
        // root key clears the second one, so that a key from the previous member can't pair with
        // it.
        if (event == Event::key && (depth == 1 || depth == 2)) {
            (depth == 1 ? first_key : second_key) = json::string_or(parsed);
            if (depth == 1)
                second_key.clear();
            return true;
        }
        // The root is at depth 0, "model" at 1, "vocab" at 2, so a finished [piece, score] pair
        // ends at depth 3. Everything else is kept by returning true.
        if (event != Event::array_end || depth != 3 || first_key != QLatin1String("model")
            || second_key != QLatin1String("vocab"))
            return true;
        if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() || !parsed[1].is_number()) {
            vocabulary_ok = false;
            return false;
        }
        // The id is the entry's position in the list, which is why the score is pushed for every
        // valid entry, even one with an empty piece that never enters the trie.
        const auto id = std::int32_t(data->scores.size());
        const std::string& utf8 = parsed[0].get_ref<const std::string&>();
        piece.clear();
        decode_utf8(utf8.data(), utf8.size(), piece);
        const double score = parsed[1].get<double>();
        min_score = std::min(min_score, score);
        if (!piece.empty())
            data->trie.insert(piece, id);
        data->scores.push_back(score);
        // Returning false makes the parser drop the pair, so the vocab array stays empty while it
        // is read.
        return false;
    };
    Json root;
    try {
        root = json::parse(bytes, stream_vocabulary);
    } catch (const Error& error) {
        // Broken JSON is raised as TokenizerError, like the other load failures.
        fail(QStringLiteral("Invalid tokenizer file: ") + error.message());
    }
    if (!root.is_object())
        fail(QStringLiteral("Invalid tokenizer file: not a JSON object."));

    const Json& model = root.value("model", Json());
    if (type_of(model) != QLatin1String("Unigram"))
        unsupported(type_of(model).isEmpty() ? QStringLiteral("model without a type") : type_of(model));
    // The path search has a single fallback, the unknown token, and no way to spell a character as
    // bytes.
    if (flag(model, "byte_fallback"))
        unsupported(QStringLiteral("Unigram byte_fallback"));
    // The callback removed all the pairs, so the array must be empty by now; anything left in it
    // is an entry that wasn't an array.
    const Json& rest = model.value("vocab", Json());
    if (!vocabulary_ok || data->scores.empty() || !rest.is_array() || !rest.empty())
        fail(QStringLiteral("Invalid tokenizer vocabulary."));
    // Unknown characters score well below any piece, so the best path uses them only when no
    // piece covers a character.
    data->unk_score = min_score - 10.0;
    // The unknown token is optional. Without it, text the pieces can't cover makes the encoding
    // fail instead of giving an id. The range check matters because the id must name an entry of
    // `scores`.
    if (const Json& unk = model.value("unk_id", Json()); unk.is_number_integer()) {
        const auto id = unk.get<std::int64_t>();
        if (id < 0 || id >= std::int64_t(data->scores.size()))
            fail(QStringLiteral("Invalid tokenizer unknown token."));
        data->unk_id = id;
    }

    load_normalizer(root.value("normalizer", Json()), data->normalizers);
    data->metaspace = load_pre_tokenizer(root.value("pre_tokenizer", Json()));

    if (const Json& added = root.value("added_tokens", Json()); added.is_array()) {
        for (const Json& item : added) {
            if (!item.is_object() || !item.value("content", Json()).is_string()
                || !item.value("id", Json()).is_number_integer())
                fail(QStringLiteral("Invalid tokenizer added token."));
            AddedToken token;
            token.content = to_u32(item["content"].get_ref<const std::string&>());
            token.id = item["id"].get<std::int64_t>();
            token.single_word = flag(item, "single_word");
            token.lstrip = flag(item, "lstrip");
            token.rstrip = flag(item, "rstrip");
            token.special = flag(item, "special");
            // The index below and the scan in tokens() use the first character, so an empty token
            // can't be kept.
            if (token.content.empty())
                continue;
            data->added_ids.emplace(text::from_code_points(token.content), token.id);
            data->added.push_back(std::move(token));
        }
        // Groups the tokens by first character, so that tokens() can pass over most positions of a
        // text with one short search.
        for (std::size_t i = 0; i < data->added.size(); ++i) {
            const char32_t first = data->added[i].content[0];
            auto it = std::find_if(data->added_by_first.begin(), data->added_by_first.end(),
                                   [&](const auto& entry) { return entry.first == first; });
            if (it == data->added_by_first.end())
                it = data->added_by_first.insert(it, {first, {}});
            it->second.push_back(i);
        }
        // Longest first, so "<s>x" is tried before "<s>" where both could match; the stable sort
        // keeps file order among equal lengths.
        for (auto& [first, list] : data->added_by_first)
            std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
                return data->added[a].content.size() > data->added[b].content.size();
            });
    }

    const Json& post = root.value("post_processor", Json());
    const QString post_type = type_of(post);
    // Added tokens come before vocabulary pieces, as in token_to_id().
    auto token_id = [&](const QString& token) -> std::int64_t {
        if (const auto it = data->added_ids.constFind(token); it != data->added_ids.constEnd())
            return it.value();
        if (const std::int32_t id = data->trie.find(to_u32(token)); id >= 0)
            return id;
        fail(QStringLiteral("Unknown post-processor token: ") + token);
    };
    if (post.is_null()) {
        data->post.kind = PostProcessor::Kind::None;
    } else if (post_type == QLatin1String("TemplateProcessing")) {
        data->post.kind = PostProcessor::Kind::Template;
        // Only the template for one text is read, because encode() takes one text.
        const Json& single = post.value("single", Json());
        const Json& specials = post.value("special_tokens", Json::object());
        if (!single.is_array())
            fail(QStringLiteral("Invalid template post-processor."));
        for (const Json& piece : single) {
            TemplateItem item;
            if (piece.contains("Sequence")) {
                item.sequence = true;
                item.type_id = piece["Sequence"].value("type_id", 0);
            } else if (piece.contains("SpecialToken")) {
                const QString name = json::string_or(piece["SpecialToken"].value("id", Json()));
                item.type_id = piece["SpecialToken"].value("type_id", 0);
                const Json& special = specials.is_object() ? specials.value(json::to_utf8(name), Json()) : Json();
                // One special token may stand for several ids. Without a usable list, its name is
                // looked up as a token.
                if (special.is_object() && special.value("ids", Json()).is_array()) {
                    for (const Json& id : special["ids"])
                        item.ids.push_back(id.get<std::int64_t>());
                } else {
                    item.ids.push_back(token_id(name));
                }
            } else {
                fail(QStringLiteral("Invalid template post-processor."));
            }
            data->post.single.push_back(std::move(item));
        }
    } else if (post_type == QLatin1String("RobertaProcessing")) {
        data->post.kind = PostProcessor::Kind::Roberta;
        const Json& cls = post.value("cls", Json());
        const Json& sep = post.value("sep", Json());
        if (!cls.is_array() || cls.size() != 2 || !sep.is_array() || sep.size() != 2)
            fail(QStringLiteral("Invalid Roberta post-processor."));
        // Each pair is [token, id], so index 1 is the id. The result is the fixed order cls, text,
        // sep, all with type id 0.
        data->post.single = {TemplateItem{false, {cls[1].get<std::int64_t>()}, 0},
                             TemplateItem{true, {}, 0},
                             TemplateItem{false, {sep[1].get<std::int64_t>()}, 0}};
        data->post.trim_offsets = flag(post, "trim_offsets");
    } else {
        unsupported(post_type.isEmpty() ? QStringLiteral("post-processor without a type") : post_type);
    }
    // The decoder only turns ids back into text, which this program never does.
    return SubwordTokenizer(std::move(data));
}

// Runs the steps in file order, each on the previous one's output. A step builds a new Normalized
// and moves it into `n`, so characters and ranges always stay equally long.
void SubwordTokenizer::Data::apply_normalizers(Normalized& n) const
{
    for (const NormalizerStep& step : normalizers) {
        if (const auto* pre = std::get_if<PrecompiledStep>(&step)) {
            // Grapheme by grapheme, as the reference library does: a short cluster is looked up
            // whole first, then character by character.
            std::vector<std::size_t> ends;  // cluster ends in code points
            ends.reserve(n.chars.size());
            // The short way: without joining characters each code point is its own cluster, and
            // the cluster ends are simply 1, 2, 3 and so on.
            if (std::none_of(n.chars.begin(), n.chars.end(), may_join_cluster)) {
                for (std::size_t i = 1; i <= n.chars.size(); ++i)
                    ends.push_back(i);
            } else {
                const QString qtext = text::from_code_points(n.chars);
                // This constructor refers to qtext's buffer without copying it, so qtext must stay
                // unchanged until the iteration is over.
                icu::UnicodeString ustr(false, reinterpret_cast<const char16_t*>(qtext.utf16()),
                                        std::int32_t(qtext.size()));
                UErrorCode status = U_ZERO_ERROR;
                // A break iterator holds its text and position, so threads can't share one; each
                // thread builds its own on first use and sets new text on every call.
                static thread_local std::unique_ptr<icu::BreakIterator> breaker(
                    icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
                if (!breaker)
                    fail(QStringLiteral("Cannot segment text into characters."));
                breaker->setText(ustr);
                std::size_t cp = 0;
                std::int32_t prev = breaker->first();
                for (std::int32_t next = breaker->next(); next != icu::BreakIterator::DONE; next = breaker->next()) {
                    // ICU counts UTF-16 units, while the ends are needed in code points. Skipping
                    // low surrogates counts a pair once, so a cluster of 2 units outside the basic
                    // plane moves cp by 1.
                    for (std::int32_t u = prev; u < next; ++u)
                        if (!QChar::isLowSurrogate(qtext[u].unicode()))
                            ++cp;
                    prev = next;
                    ends.push_back(cp);
                }
            }
            Normalized out;
            out.chars.reserve(n.chars.size());
            out.align.reserve(n.chars.size());
            std::string bytes;
            std::u32string replacement;
            // All characters of a replacement get the same source range. An empty replacement
            // pushes nothing, which deletes the text.
            auto emit = [&](const char* normalized, Span from) {
                replacement.clear();
                decode_utf8(normalized, std::strlen(normalized), replacement);
                for (char32_t c : replacement)
                    out.push(c, from);
            };
            std::size_t cp = 0;
            for (const std::size_t cp_end : ends) {
                bytes.clear();
                for (std::size_t i = cp; i < cp_end; ++i)
                    append_utf8(bytes, n.chars[i]);
                // Only clusters under 6 bytes are looked up whole: "e" with U+0301 has 1 + 2 = 3
                // bytes and qualifies, while a flag of two 4-byte characters goes character by
                // character. transform() accepts a key that matches just the start, and the
                // replacement then stands for the entire cluster.
                const char* whole = bytes.size() < 6 ? pre->map.transform(bytes) : nullptr;
                if (whole) {
                    emit(whole, join(n.align, cp, cp_end));
                } else if (cp_end - cp == 1 && bytes.size() < 6) {
                    out.push(n.chars[cp], n.align[cp]);  // looked up already, unchanged
                } else {
                    for (std::size_t i = cp; i < cp_end; ++i) {
                        bytes.clear();
                        append_utf8(bytes, n.chars[i]);
                        if (const char* one = pre->map.transform(bytes))
                            emit(one, n.align[i]);
                        else
                            out.push(n.chars[i], n.align[i]);
                    }
                }
                cp = cp_end;
            }
            n = std::move(out);
        } else {
            const auto& replace = std::get<ReplaceStep>(step);
            if (replace.repeat_min > 0) {
                Normalized out;
                out.chars.reserve(n.chars.size());
                out.align.reserve(n.chars.size());
                for (std::size_t i = 0; i < n.chars.size();) {
                    std::size_t j = i;
                    while (j < n.chars.size() && n.chars[j] == replace.repeat_char)
                        ++j;
                    // With repeat_min 2, the three blanks of "a   b" become one copy of `content`
                    // with the range {1,4}. A shorter run is copied as it is, and `i` passes it in
                    // one go so it isn't measured again.
                    if (j - i >= std::size_t(replace.repeat_min)) {
                        const Span from = join(n.align, i, j);
                        for (char32_t c : replace.content)
                            out.push(c, from);
                        i = j;
                    } else if (j > i) {
                        for (; i < j; ++i)
                            out.push(n.chars[i], n.align[i]);
                    } else {
                        out.push(n.chars[i], n.align[i]);
                        ++i;
                    }
                }
                n = std::move(out);
                continue;
            }
            // Qt matches on UTF-16 positions, but characters and ranges are indexed by code point.
            // For "a", a surrogate pair and "b" the table holds 0, 1, 1, 2, 3; the extra last
            // entry serves matches that end with the text.
            const QString qtext = text::from_code_points(n.chars);
            // Code-point index of every UTF-16 position.
            std::vector<std::size_t> cp_at(std::size_t(qtext.size()) + 1);
            std::size_t cp = 0;
            for (qsizetype u = 0; u < qtext.size(); ++u) {
                cp_at[std::size_t(u)] = cp;
                if (!qtext[u].isHighSurrogate())
                    ++cp;
            }
            cp_at[std::size_t(qtext.size())] = cp;
            std::vector<std::pair<std::size_t, std::size_t>> matches;
            if (replace.regex) {
                auto it = replace.regex->globalMatch(qtext);
                while (it.hasNext()) {
                    const auto match = it.next();
                    // An empty match covers no text, and replacing it would insert `content`
                    // between characters.
                    if (match.capturedLength() > 0)
                        matches.emplace_back(cp_at[std::size_t(match.capturedStart())],
                                             cp_at[std::size_t(match.capturedEnd())]);
                }
            } else {
                // Continuing behind the match keeps matches in order and apart, which the copy
                // loop below relies on.
                for (qsizetype at = qtext.indexOf(replace.literal); at >= 0;
                     at = qtext.indexOf(replace.literal, at + replace.literal.size()))
                    matches.emplace_back(cp_at[std::size_t(at)], cp_at[std::size_t(at + replace.literal.size())]);
            }
            if (matches.empty())
                continue;
            Normalized out;
            std::size_t done = 0;
            for (const auto& [start, end] : matches) {
                for (std::size_t i = done; i < start; ++i)
                    out.push(n.chars[i], n.align[i]);
                const Span from = join(n.align, start, end);
                for (char32_t c : replace.content)
                    out.push(c, from);
                done = end;
            }
            for (std::size_t i = done; i < n.chars.size(); ++i)
                out.push(n.chars[i], n.align[i]);
            n = std::move(out);
        }
    }
}

// Finds the split of [begin, end) with the highest sum of piece scores. best[i] holds the best way
// to cover the first i characters. With "a" at -2, "b" at -3 and "ab" at -4, best[2] is first set
// to -4 by "ab"; "a" plus "b" makes -5 and loses, so one token comes out.
void SubwordTokenizer::Data::unigram(const Normalized& n, std::size_t begin, std::size_t end,
                                     std::vector<RawToken>& out) const
{
    const std::size_t length = end - begin;
    if (length == 0)
        return;
    struct Node {
        double score = 0;
        std::int64_t id = -1;
        std::size_t start = 0;
        bool reached = false;
    };
    std::vector<Node> best(length + 1);
    best[0].reached = true;
    for (std::size_t pos = 0; pos < length; ++pos) {
        if (!best[pos].reached)
            continue;
        bool has_single = false;
        std::int32_t node = 0;
        // Follows the trie from `pos`, offering every piece that starts there; the walk ends as
        // soon as no piece continues.
        for (std::size_t k = pos; k < length; ++k) {
            node = trie.child(node, n.chars[begin + k]);
            if (node < 0)
                break;
            const std::int32_t piece = trie.piece(node);
            if (piece < 0)
                continue;
            if (k == pos)
                has_single = true;
            const double score = best[pos].score + scores[std::size_t(piece)];
            Node& target = best[k + 1];
            // The comparison is strict, so on a tie the earlier candidate stays, which is the one
            // with the longer last piece.
            if (!target.reached || score > target.score)
                target = Node{score, piece, pos, true};
        }
        // The unknown step is offered only where no one-character piece starts. Either way pos + 1
        // gets reached, so with an unknown token no text can leave the search without a path.
        if (!has_single && unk_id) {
            const double score = best[pos].score + unk_score;
            Node& target = best[pos + 1];
            if (!target.reached || score > target.score)
                target = Node{score, *unk_id, pos, true};
        }
    }
    // Reached only when the file names no unknown token.
    if (!best[length].reached)
        fail(QStringLiteral("The tokenizer has no unknown token for text outside its vocabulary."));
    std::vector<std::pair<std::int64_t, std::pair<std::size_t, std::size_t>>> path;
    // Follows the start links from the end back to 0, which gives the pieces in reverse order.
    for (std::size_t at = length; at > 0; at = best[at].start)
        path.push_back({best[at].id, {best[at].start, at}});
    std::reverse(path.begin(), path.end());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Merging stays within this call, so unknown runs in two separate words remain two tokens.
        auto [id, range] = path[i];
        // A run of unknown characters is one unknown token.
        if (unk_id && id == *unk_id)
            while (i + 1 < path.size() && path[i + 1].first == *unk_id)
                range.second = path[++i].second.second;
        out.push_back(RawToken{id, join(n.align, begin + range.first, begin + range.second)});
    }
}

// Encodes the stretch [start, end) between added tokens: normalise, mark the spaces, split into
// words, search each word.
void SubwordTokenizer::Data::encode_segment(const std::u32string& text, qsizetype start,
                                            qsizetype end, std::vector<RawToken>& out) const
{
    Normalized n;
    n.chars.assign(text.begin() + start, text.begin() + end);
    n.align.reserve(n.chars.size());
    // Before normalising, each character stands for exactly itself, counted from the start of the
    // whole text, so later spans need no shift.
    for (qsizetype i = start; i < end; ++i)
        n.align.emplace_back(i, i + 1);
    apply_normalizers(n);
    // Normalisers may delete everything; front() below needs at least one character.
    if (n.chars.empty())
        return;
    if (!metaspace) {
        unigram(n, 0, n.chars.size(), out);
        return;
    }
    const char32_t marker = metaspace->replacement;
    for (char32_t& c : n.chars)
        if (c == U' ')
            c = marker;
    const bool prepend = metaspace->prepend == PrependScheme::Always
                         || (metaspace->prepend == PrependScheme::First && start == 0);
    // A stretch that already starts with the marker doesn't get a second one. The inserted marker
    // has an empty range, so for "ab" at position 5 the piece made of marker and "ab" still
    // reports {5,7}.
    if (prepend && n.chars.front() != marker) {
        n.chars.insert(n.chars.begin(), marker);
        n.align.insert(n.align.begin(), Span{n.align.front().first, n.align.front().first});
    }
    if (!metaspace->split) {
        unigram(n, 0, n.chars.size(), out);
        return;
    }
    // Each word keeps the marker in front of it.
    std::size_t word = 0;
    // Starting at 1 keeps a leading marker from closing an empty word, and running up to the size
    // closes the last word. Two markers in a row give a word that is just the first marker.
    for (std::size_t i = 1; i <= n.chars.size(); ++i) {
        if (i == n.chars.size() || n.chars[i] == marker) {
            unigram(n, word, i, out);
            word = i;
        }
    }
}

// Scans the raw text for added tokens and encodes what lies between them. `segment` is the start
// of the text not yet turned into tokens, and `at` is the position being tested.
std::vector<RawToken> SubwordTokenizer::Data::tokens(const std::u32string& text) const
{
    std::vector<RawToken> out;
    const auto is_word = [](char32_t c) {
        return c == U'_' || QChar::isLetterOrNumber(c);
    };
    qsizetype segment = 0;
    const auto size = qsizetype(text.size());
    qsizetype at = 0;
    while (at < size) {
        const char32_t here = text[std::size_t(at)];
        const auto found = std::find_if(added_by_first.begin(), added_by_first.end(),
                                        [&](const auto& entry) { return entry.first == here; });
        const AddedToken* match = nullptr;
        if (found != added_by_first.end()) {
            for (std::size_t index : found->second) {
                const AddedToken& token = added[index];
                const auto len = qsizetype(token.content.size());
                // The length test comes first, as compare() would otherwise look at a shortened
                // rest of the text.
                if (at + len > size || text.compare(std::size_t(at), std::size_t(len), token.content) != 0)
                    continue;
                if (token.single_word
                    && ((at > 0 && is_word(text[std::size_t(at - 1)]))
                        || (at + len < size && is_word(text[std::size_t(at + len)]))))
                    continue;
                match = &token;
                break;
            }
        }
        if (!match) {
            ++at;
            continue;
        }
        qsizetype start = at;
        qsizetype stop = at + qsizetype(match->content.size());
        if (match->lstrip)
            while (start > segment && text::is_space(text[std::size_t(start - 1)]))
                --start;
        if (match->rstrip)
            while (stop < size && text::is_space(text[std::size_t(stop)]))
                ++stop;
        // The text in front is encoded before the token is pushed, which keeps the output in text
        // order.
        if (start > segment)
            encode_segment(text, segment, start, out);
        out.push_back(RawToken{match->id, {start, stop}});
        // Resumes behind the token and any whitespace it took. Added tokens are never empty, so
        // this always moves forward.
        segment = at = stop;
    }
    if (segment < size)
        encode_segment(text, segment, size, out);
    return out;
}

// How many ids the template adds around the text, needed by encode() to reserve room before
// truncating.
std::size_t SubwordTokenizer::Data::special_count() const
{
    std::size_t count = 0;
    for (const TemplateItem& item : post.single)
        if (!item.sequence)
            count += item.ids.size();
    return count;
}

// These members are defined here because destroying the unique_ptr needs the complete Data type. A
// moved-from tokenizer has no Data left, so it may only be assigned to or destroyed.
SubwordTokenizer::SubwordTokenizer(std::unique_ptr<Data> data) : _data(std::move(data)) {}
SubwordTokenizer::SubwordTokenizer(SubwordTokenizer&&) noexcept = default;
SubwordTokenizer& SubwordTokenizer::operator=(SubwordTokenizer&&) noexcept = default;
SubwordTokenizer::~SubwordTokenizer() = default;

// The limit counts special tokens too; nullopt turns truncation off.
void SubwordTokenizer::set_truncation(std::optional<int> max_length)
{
    _truncation = max_length;
}

// Used by encode_batch() only; a single encode() never pads.
void SubwordTokenizer::set_padding(std::optional<TokenizerPadding> padding)
{
    _padding = std::move(padding);
}

// Spans in the result count code points, not QString positions, and the two differ once the text
// has characters outside the basic plane.
TokenEncoding SubwordTokenizer::encode(const QString& text, bool add_special_tokens) const
{
    const std::u32string points = to_u32(text);
    std::vector<RawToken> raw = _data->tokens(points);
    const bool with_specials = add_special_tokens && _data->post.kind != PostProcessor::Kind::None;
    if (_truncation) {
        const auto added = with_specials ? qsizetype(_data->special_count()) : 0;
        // Special tokens are reserved first: a limit of 8 with 2 of them leaves 6 text tokens, cut
        // from the end. If the limit is below their number, room is 0 and only the special tokens
        // remain.
        const auto room = std::max<qsizetype>(0, qsizetype(*_truncation) - added);
        if (qsizetype(raw.size()) > room)
            raw.resize(std::size_t(room));
    }
    // Changes the spans only, not the ids. In "a b" the token for the marker and "b" covers {1,3}
    // and is trimmed to {2,3}; a token over nothing but whitespace ends up with an empty span.
    if (_data->post.trim_offsets && with_specials) {
        for (RawToken& token : raw) {
            auto& [start, end] = token.span;
            while (start < end && text::is_space(points[std::size_t(start)]))
                ++start;
            while (end > start && text::is_space(points[std::size_t(end - 1)]))
                --end;
        }
    }
    TokenEncoding encoding;
    auto push = [&](std::int64_t id, std::int64_t type_id, Span span) {
        encoding.ids.push_back(id);
        encoding.type_ids.push_back(type_id);
        encoding.attention_mask.push_back(1);
        encoding.spans.push_back(span);
    };
    if (!with_specials) {
        for (const RawToken& token : raw)
            push(token.id, 0, token.span);
        return encoding;
    }
    for (const TemplateItem& item : _data->post.single) {
        if (item.sequence) {
            for (const RawToken& token : raw)
                push(token.id, item.type_id, token.span);
        } else {
            // Special tokens stand for no text, hence the {0,0} span, but their attention mask is
            // 1 like that of text tokens.
            for (std::int64_t id : item.ids)
                push(id, item.type_id, {0, 0});
        }
    }
    return encoding;
}

// Results keep the order of `texts`. With padding set, all are filled up on the right to the
// longest of this batch, not to the truncation limit: lengths 5 and 3 give the second one two pads
// with mask 0. Without padding the lengths may differ.
std::vector<TokenEncoding> SubwordTokenizer::encode_batch(const QStringList& texts,
                                                          bool add_special_tokens) const
{
    std::vector<TokenEncoding> encodings;
    encodings.reserve(std::size_t(texts.size()));
    std::size_t longest = 0;
    for (const QString& text : texts) {
        encodings.push_back(encode(text, add_special_tokens));
        longest = std::max(longest, encodings.back().ids.size());
    }
    if (_padding) {
        for (TokenEncoding& encoding : encodings) {
            while (encoding.ids.size() < longest) {
                encoding.ids.push_back(_padding->pad_id);
                encoding.type_ids.push_back(_padding->pad_type_id);
                encoding.attention_mask.push_back(0);
                encoding.spans.emplace_back(0, 0);
            }
        }
    }
    return encodings;
}

// Added tokens win over vocabulary pieces with the same text. The token is compared as it stands,
// without normalising, so a piece must be given with its word marker.
std::optional<std::int64_t> SubwordTokenizer::token_to_id(const QString& token) const
{
    if (const auto it = _data->added_ids.constFind(token); it != _data->added_ids.constEnd())
        return it.value();
    if (const std::int32_t id = _data->trie.find(to_u32(token)); id >= 0)
        return id;
    return std::nullopt;
}

// Counts the entries of the model's vocabulary, including empty pieces; added tokens are not
// counted on top.
std::size_t SubwordTokenizer::vocabulary_size() const
{
    return _data->scores.size();
}

} // namespace velmoran
