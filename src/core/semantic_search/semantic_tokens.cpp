#include "core/semantic_search/semantic_tokens.h"

#include "util/json_text.h"
#include "util/text.h"

#include <QChar>
#include <QHash>

#include <unicode/unorm2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velmoran::semantic_search {

namespace {

// 215 entries; "son" and "des" are listed by two languages.
constexpr const char* STOPWORD_TABLE[] = {
    // English
    "the", "and", "or", "but", "not", "with", "without", "from", "into", "that", "this", "these", "those",
    "when", "where", "which", "while", "after", "before", "than", "then", "only", "also", "can", "could",
    "would", "should", "does", "did", "has", "have", "had", "its", "for", "are", "was", "were", "being",
    "been", "through", "about", "over", "under", "rather", "of", "in", "on", "to", "is", "as", "by",
    // Turkish, written without Turkish letters
    "ve", "veya", "ama", "degil", "ile", "icin", "sonra", "once", "olan", "olarak", "bir", "bu", "da", "de",
    "mi", "gibi", "daha", "kadar", "ise",
    // Spanish
    "del", "la", "las", "el", "los", "un", "una", "unos", "unas", "pero", "con", "sin", "por", "para", "que",
    "como", "cuando", "donde", "al", "en", "se", "su", "sus", "es", "son", "ser", "tras", "entre",
    // German
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einer", "einem", "einen", "eines", "und",
    "oder", "aber", "nicht", "mit", "ohne", "von", "vor", "nach", "bei", "im", "auf", "aus", "zu", "zum",
    "zur", "dass", "als", "wie", "wird", "werden", "ist", "sind", "warum", "dadurch",
    // French, written without accents
    "le", "les", "une", "des", "du", "et", "ou", "mais", "pas", "avec", "sans", "pour", "par", "qui", "dans",
    "sur", "apres", "avant", "comme", "est", "sont", "etre", "ce", "cette", "ces", "son", "sa", "ses",
    // Russian
    "и", "или", "но", "не", "без", "с", "со", "из", "от", "до", "после", "перед", "как", "что", "который",
    "которая", "которые", "это", "этот", "эта", "эти", "при", "для", "по", "на", "в", "во", "а",
    // Chinese
    "不是", "而是", "由于", "因为", "所以", "以及", "或者", "这个", "一种", "通过", "之后", "之前",
    // Japanese
    "では", "なく", "だけ", "より", "から", "まで", "その", "この", "ため", "して", "いる", "なる",
};

struct MarkerList {
    const char* language;
    const char* words;
};

// Folded form: lower case, without diacritics.
constexpr MarkerList LATIN_LANGUAGE_MARKERS[] = {
    {"en", "a an about after and are as before being been but by can could did does find for from had has "
           "have in into is its not of on only or rather should source than that the these this those through "
           "to under was were when where which while with without would"},
    {"tr", "ama ara bir bu daha degil de gibi icin ile ise kadar kaynak mi nasil olan olarak once sonra "
           "siradan ve veya ya"},
    {"es", "al como con cuando cuya cuyo de donde el en entre es fuente la las los mediante mientras "
           "movimiento no o para pero por que se segun ser sin son su sus tras un una unos unas y"},
    {"de", "aber als auf aus bei das dass dadurch dem den der deren des die ein eine einem einen einer eines "
           "im ist kein keine mit nach nicht oder ohne sehr sind statt tief und von vom vor wahrend warum "
           "werden wie wird zu zum zur"},
    {"fr", "apres aux avec avant ce ces cette chercher comme dans des dont du est et etre la le les mais ou "
           "par pas pour que qui sans sa se selon ses son sont source sur un une"},
};

// Each worth three votes when it occurs at least once.
struct DistinctiveLetter {
    char32_t letter;
    const char* language;
};
constexpr DistinctiveLetter DISTINCTIVE_LETTERS[] = {
    {U'ı', "tr"}, {U'ş', "tr"}, {U'ğ', "tr"}, {U'ñ', "es"}, {U'¿', "es"}, {U'¡', "es"}, {U'ß', "de"},
    {U'à', "fr"}, {U'æ', "fr"}, {U'è', "fr"}, {U'ê', "fr"}, {U'ë', "fr"}, {U'ï', "fr"}, {U'ô', "fr"},
    {U'œ', "fr"}, {U'ù', "fr"}, {U'ÿ', "fr"},
};

// The longest word a packed marker key holds: five bits a letter in 64 bits.
constexpr int MAX_MARKER_LENGTH = 12;

// Each marker word, packed five bits a letter (a = 1), with a bit per language of
// LATIN_LANGUAGE_MARKERS that lists it. No letter packs to zero, so words of different lengths
// never share a key.
const std::unordered_map<std::uint64_t, unsigned>& marker_languages()
{
    static const std::unordered_map<std::uint64_t, unsigned> words = [] {
        std::unordered_map<std::uint64_t, unsigned> result;
        for (std::size_t language = 0; language < std::size(LATIN_LANGUAGE_MARKERS); ++language) {
            const QStringList list =
                QString::fromUtf8(LATIN_LANGUAGE_MARKERS[language].words).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            for (const QString& word : list) {
                if (word.size() > MAX_MARKER_LENGTH)
                    throw std::logic_error("A language marker is longer than a packed key holds");
                std::uint64_t key = 0;
                for (const QChar c : word)
                    key = (key << 5) | std::uint64_t(c.unicode() - u'a' + 1);
                result[key] |= 1U << language;
            }
        }
        return result;
    }();
    return words;
}

std::size_t marker_language_index(const char* language)
{
    for (std::size_t i = 0; i < std::size(LATIN_LANGUAGE_MARKERS); ++i)
        if (std::string_view(LATIN_LANGUAGE_MARKERS[i].language) == language)
            return i;
    throw std::logic_error("A distinctive letter names a language without markers");
}

// The code point at `i` read as text::to_code_points reads it (a valid pair is one code point, a
// lone surrogate its own value); `i` moves past it.
inline char32_t next_code_point(const QChar* data, qsizetype size, qsizetype& i)
{
    const char16_t unit = data[i++].unicode();
    if (QChar::isHighSurrogate(unit) && i < size && QChar::isLowSurrogate(data[i].unicode()))
        return QChar::surrogateToUcs4(unit, data[i++].unicode());
    return unit;
}

bool is_ascii(QStringView text)
{
    // No early exit, so the loop vectorises; most passages are long and wholly ASCII or not.
    char16_t any = 0;
    for (const QChar c : text)
        any |= c.unicode();
    return any < 0x80;
}

bool holds_surrogates(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); });
}

bool is_word_character(char32_t c)
{
    if (c < 0x80)
        return char32_t((c | 0x20) - U'a') < 26 || char32_t(c - U'0') < 10;
    return QChar::isLetterOrNumber(c);
}

// Compatibility decomposition through ICU, written straight into the QString the token rule reads.
QString nfkd(const QString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU NFKD normaliser is unavailable");
    const auto source = reinterpret_cast<const UChar*>(text.utf16());
    const auto length = static_cast<int32_t>(text.size());
    QString result(text.size() + text.size() / 2 + 16, Qt::Uninitialized);
    int32_t written = unorm2_normalize(normalizer, source, length, reinterpret_cast<UChar*>(result.data()),
                                       static_cast<int32_t>(result.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        result.resize(written);
        written = unorm2_normalize(normalizer, source, length, reinterpret_cast<UChar*>(result.data()),
                                   static_cast<int32_t>(result.size()), &status);
    }
    if (U_FAILURE(status))
        throw std::runtime_error("ICU NFKD normalisation failed");
    result.truncate(written);
    return result;
}

QString without_nonspacing_marks(QString text)
{
    QChar* data = text.data();
    const qsizetype size = text.size();
    qsizetype kept = 0;
    for (qsizetype i = 0; i < size;) {
        const qsizetype start = i;
        const char32_t c = next_code_point(data, size, i);
        // No nonspacing mark lies below the combining diacritics block.
        if (c < 0x0300 || u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) {
            for (qsizetype unit = start; unit < i; ++unit)
                data[kept++] = data[unit];
        }
    }
    text.truncate(kept);
    return text;
}

QString folded_form(const QString& text)
{
    return without_nonspacing_marks(nfkd(text::casefold(text)));
}

QString without_soft_hyphens(const QString& text)
{
    if (!text.contains(QChar(0x00AD)))
        return text;
    QString joined = text;
    joined.remove(QChar(0x00AD));
    return joined;
}

// Insertion-ordered tokens without repeats; a repeat is recognised before any copy is made.
class UniqueTokens {
public:
    void add(QStringView token)
    {
        if ((_tokens.size() + 1) * 2 > qsizetype(_slots.size()))
            grow();
        std::size_t slot = qHash(token) & (_slots.size() - 1);
        while (_slots[slot] >= 0) {
            if (_tokens[_slots[slot]] == token)
                return;
            slot = (slot + 1) & (_slots.size() - 1);
        }
        _slots[slot] = _tokens.size();
        _tokens.append(token.toString());
    }

    QStringList take() { return std::move(_tokens); }

private:
    void grow()
    {
        _slots.assign(std::max<std::size_t>(64, _slots.size() * 2), -1);
        for (qsizetype index = 0; index < _tokens.size(); ++index) {
            std::size_t slot = qHash(QStringView(_tokens[index])) & (_slots.size() - 1);
            while (_slots[slot] >= 0)
                slot = (slot + 1) & (_slots.size() - 1);
            _slots[slot] = index;
        }
    }

    QStringList _tokens;
    std::vector<qsizetype> _slots;
};

// The token rule on text already case-folded: every token in order, repeats included, as views
// that live for the call. Runs are cut straight out of the folded text; the CJK characters are
// gathered apart, since their pairs span whatever lies between them.
template<typename Visit>
void visit_folded_tokens(QStringView folded, Visit&& visit)
{
    QString cjk;
    const QChar* data = folded.data();
    const qsizetype size = folded.size();
    qsizetype run_start = -1;
    qsizetype run_length = 0;
    char32_t run_first = 0;
    const auto close_run = [&](qsizetype end) {
        // A lone character is a token only when it is CJK.
        if (run_start >= 0 && (run_length > 1 || _is_cjk(run_first)))
            visit(folded.sliced(run_start, end - run_start));
        run_start = -1;
    };
    for (qsizetype i = 0; i < size;) {
        const qsizetype start = i;
        const char32_t c = next_code_point(data, size, i);
        if (_is_cjk(c))
            cjk.append(QChar(char16_t(c)));
        if (is_word_character(c)) {
            if (run_start < 0) {
                run_start = start;
                run_length = 0;
                run_first = c;
            }
            ++run_length;
        } else {
            close_run(start);
        }
    }
    close_run(size);
    if (cjk.size() == 1)
        visit(QStringView(cjk));
    for (qsizetype i = 0; i + 1 < cjk.size(); ++i)
        visit(QStringView(cjk).sliced(i, 2));
}

QStringList tokens_of_folded(QStringView folded)
{
    UniqueTokens tokens;
    visit_folded_tokens(folded, [&](QStringView token) { tokens.add(token); });
    return tokens.take();
}

// The text the lexical token rule cuts: soft hyphens join a word, and white space only
// separates, so it needs no collapsing here. ASCII folds to its lower case.
QString lexical_folded(const QString& text)
{
    const QString joined = without_soft_hyphens(text);
    if (is_ascii(joined))
        return joined.toLower();
    return text::casefold(joined);
}

// The same after compatibility decomposition without marks, of which ASCII needs neither.
QString fts_folded(const QString& text)
{
    if (is_ascii(text))
        return lexical_folded(text);
    return lexical_folded(without_nonspacing_marks(nfkd(text)));
}

// What one code point of a text contributes to language detection: the distinctive letters its
// lower case holds, and its folded form. Lower-casing, case folding, decomposition and dropping
// marks all work code point by code point here: the only context rule of the root locale's lower
// case (the final sigma) and the reordering of combining marks never touch a letter a to z or
// the dotless i, which are all the folded form is read for.
struct DetectionFold {
    unsigned distinctive = 0;
    std::u16string folded;
};

bool is_distinctive_letter(char32_t c)
{
    return std::any_of(std::begin(DISTINCTIVE_LETTERS), std::end(DISTINCTIVE_LETTERS),
                       [c](const DistinctiveLetter& letter) { return letter.letter == c; });
}

// The answer holds until the next call on the same thread.
const DetectionFold& detection_fold(char32_t c)
{
    // Hangul syllables decompose into jamo, which break words. Any other character that neither
    // case mapping nor decomposition changes stands for itself, which is a word break (or
    // nothing, for a nonspacing mark) unless it is the dotless i or another distinctive letter.
    // This settles most letters of most scripts without asking ICU for the mappings.
    static const DetectionFold word_break{0, std::u16string(1, u' ')};
    static const DetectionFold nothing{};
    if (c >= 0xAC00 && c <= 0xD7A3)
        return word_break;
    const auto point = static_cast<UChar32>(c);
    if (!is_distinctive_letter(c) && !u_hasBinaryProperty(point, UCHAR_CHANGES_WHEN_LOWERCASED)
        && !u_hasBinaryProperty(point, UCHAR_CHANGES_WHEN_CASEFOLDED)
        && u_getIntPropertyValue(point, UCHAR_DECOMPOSITION_TYPE) == U_DT_NONE)
        return u_charType(point) == U_NON_SPACING_MARK ? nothing : word_break;

    // The rest is mostly accented, capital and fullwidth Latin letters, which texts repeat; other
    // scripts' few mapped characters are worked out each time, so a thread's table stays small.
    const bool kept = c < 0x3000 || (c >= 0xFF00 && c <= 0xFFEF);
    thread_local std::unordered_map<char32_t, DetectionFold> cache;
    thread_local DetectionFold uncached;
    if (kept) {
        if (const auto found = cache.find(c); found != cache.end())
            return found->second;
    }
    DetectionFold fold;
    const QString lowered = text::lower(text::from_code_points(std::u32string_view(&c, 1)));
    for (const QChar unit : lowered) {
        for (std::size_t i = 0; i < std::size(DISTINCTIVE_LETTERS); ++i)
            if (char32_t(unit.unicode()) == DISTINCTIVE_LETTERS[i].letter)
                fold.distinctive |= 1U << i;
    }
    const QString folded = folded_form(lowered);
    fold.folded.assign(reinterpret_cast<const char16_t*>(folded.utf16()), std::size_t(folded.size()));
    if (kept)
        return cache.emplace(c, std::move(fold)).first->second;
    uncached = std::move(fold);
    return uncached;
}

QStringList meaningful(const QStringList& tokens)
{
    QStringList kept;
    for (const QString& token : tokens) {
        if (!_LEXICAL_STOPWORDS().contains(token))
            kept << token;
    }
    return kept;
}

} // namespace

const QStringList& _SUPPORTED_SEMANTIC_LANGUAGES()
{
    static const QStringList languages = {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                          QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("ru"),
                                          QStringLiteral("tr"), QStringLiteral("zh")};
    return languages;
}

const QSet<QString>& _LEXICAL_STOPWORDS()
{
    static const QSet<QString> words = [] {
        QSet<QString> result;
        for (const char* word : STOPWORD_TABLE)
            result.insert(QString::fromUtf8(word));
        return result;
    }();
    return words;
}

QString _normalize_text(const QString& text)
{
    // Most texts arrive normalised already: hand those back shared rather than rebuilt.
    bool changes = false;
    bool after_space = true;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        const bool space = text::is_space(char32_t(unit));
        if (unit == 0x00AD || (space && (after_space || unit != u' '))) {
            changes = true;
            break;
        }
        after_space = space;
    }
    if (!changes && !after_space)
        return text;

    // Soft hyphens are dropped before white space is collapsed, so spaces around one merge.
    QString result;
    result.reserve(text.size());
    bool pending_space = false;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == 0x00AD)
            continue;
        if (text::is_space(char32_t(unit))) {
            pending_space = !result.isEmpty();
            continue;
        }
        if (pending_space) {
            result += QLatin1Char(' ');
            pending_space = false;
        }
        result += c;
    }
    return result;
}

bool _is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
        || (c >= 0xF900 && c <= 0xFAFF);
}

QStringList _lexical_tokens(const QString& text)
{
    return tokens_of_folded(lexical_folded(text));
}

QStringList _fts_ordered_tokens(const QString& text)
{
    return tokens_of_folded(fts_folded(text));
}

void _visit_fts_tokens(const QString& text, const std::function<void(QStringView)>& visit)
{
    visit_folded_tokens(fts_folded(text), visit);
}

QSet<QString> _fts_coverage_tokens(const QString& text)
{
    const QStringList tokens = _fts_ordered_tokens(text);
    return QSet<QString>(tokens.begin(), tokens.end());
}

double _fuzzy_lexical_token_similarity(QStringView left, QStringView right)
{
    if (left == right)
        return 1.0;
    if (!holds_surrogates(left) && !holds_surrogates(right)) {
        // Every unit is a code point: compare the UTF-16 text as it is.
        const qsizetype shorter = std::min(left.size(), right.size());
        if (shorter < 4)
            return 0.0;
        if (left.contains(right) || right.contains(left))
            return 0.85;
        qsizetype prefix = 0;
        while (prefix < shorter && left[prefix] == right[prefix])
            ++prefix;
        return prefix >= 4 && double(prefix) >= 0.6 * double(shorter) ? 0.7 : 0.0;
    }
    const std::u32string a = text::to_code_points(left.toString());
    const std::u32string b = text::to_code_points(right.toString());
    const std::size_t shorter = std::min(a.size(), b.size());
    if (shorter < 4)
        return 0.0;
    if (a.find(b) != std::u32string::npos || b.find(a) != std::u32string::npos)
        return 0.85;
    std::size_t prefix = 0;
    while (prefix < shorter && a[prefix] == b[prefix])
        ++prefix;
    if (prefix >= 4 && static_cast<double>(prefix) >= 0.6 * static_cast<double>(shorter))
        return 0.7;
    return 0.0;
}

bool _single_component_visible_lexical_anchor(const QString& query, const QString& passage,
                                              const std::optional<QString>& query_language,
                                              const std::optional<QString>& passage_language)
{
    if (_normalize_semantic_language(query_language) != _normalize_semantic_language(passage_language))
        return false;
    const QStringList components = meaningful(_fts_ordered_tokens(query));
    if (components.size() != 1)
        return false;
    const QString& component = components.front();
    const QStringList passage_tokens = _fts_ordered_tokens(passage);
    return std::any_of(passage_tokens.begin(), passage_tokens.end(), [&](const QString& token) {
        return _fuzzy_lexical_token_similarity(component, token) >= 0.7;
    });
}

std::optional<QString> _normalize_semantic_language(const std::optional<QString>& code)
{
    // Codes mostly arrive normalised already; any other form takes the general road.
    if (code && code->size() == 2 && _SUPPORTED_SEMANTIC_LANGUAGES().contains(*code))
        return *code;
    QString value = text::casefold(text::strip(code.value_or(QString())));
    value.replace(QLatin1Char('_'), QLatin1Char('-'));
    value = value.section(QLatin1Char('-'), 0, 0);
    if (_SUPPORTED_SEMANTIC_LANGUAGES().contains(value))
        return value;
    return std::nullopt;
}

std::optional<QString> _detect_supported_query_language(const QString& raw)
{
    // Soft hyphens join a word; white space only separates, like every other character outside
    // the marker letters, so it needs no collapsing here. The scripts lie in the BMP, so their
    // check reads UTF-16 units.
    const QString text = without_soft_hyphens(raw);
    bool kana = false;
    bool han = false;
    bool cyrillic = false;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        kana = kana || (unit >= 0x3040 && unit <= 0x30FF);
        han = han || (unit >= 0x4E00 && unit <= 0x9FFF);
        cyrillic = cyrillic || (unit >= 0x0400 && unit <= 0x04FF);
    }
    if (kana)
        return QStringLiteral("ja");
    if (han)
        return QStringLiteral("zh");
    if (cyrillic)
        return QStringLiteral("ru");

    // Words of the folded text: runs of the letters a to z and the dotless i, which is part of a
    // word but in no marker.
    std::array<int, std::size(LATIN_LANGUAGE_MARKERS)> votes{};
    const auto& markers = marker_languages();
    std::uint64_t word = 0;
    int length = 0;
    bool marker_letters_only = true;
    const auto count_word = [&]() {
        if (length > 0 && marker_letters_only && length <= MAX_MARKER_LENGTH) {
            if (const auto found = markers.find(word); found != markers.end())
                for (std::size_t language = 0; language < votes.size(); ++language)
                    votes[language] += (found->second >> language) & 1U;
        }
        word = 0;
        length = 0;
        marker_letters_only = true;
    };
    const auto read_folded = [&](char16_t unit) {
        if (unit >= u'a' && unit <= u'z') {
            word = (word << 5) | std::uint64_t(unit - u'a' + 1);
            ++length;
        } else if (unit == 0x0131) {
            ++length;
            marker_letters_only = false;
        } else {
            count_word();
        }
    };
    unsigned distinctive = 0;
    const QChar* data = text.constData();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        const char32_t c = next_code_point(data, size, i);
        if (c < 0x80) {
            read_folded(c >= U'A' && c <= U'Z' ? char16_t(c + 0x20) : char16_t(c));
            continue;
        }
        const DetectionFold& fold = detection_fold(c);
        distinctive |= fold.distinctive;
        for (const char16_t unit : fold.folded)
            read_folded(unit);
    }
    count_word();

    for (std::size_t i = 0; i < std::size(DISTINCTIVE_LETTERS); ++i) {
        if (distinctive & (1U << i))
            votes[marker_language_index(DISTINCTIVE_LETTERS[i].language)] += 3;
    }

    // Only a single language holding the most votes, at least two, wins.
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best < 2 || std::count(votes.begin(), votes.end(), *best) != 1)
        return std::nullopt;
    return QString::fromLatin1(LATIN_LANGUAGE_MARKERS[std::size_t(best - votes.begin())].language);
}

QString _effective_passage_language(const QString& text, const std::optional<QString>& declared)
{
    if (auto detected = _detect_supported_query_language(text))
        return *detected;
    if (auto normalized = _normalize_semantic_language(declared))
        return *normalized;
    return QStringLiteral("other");
}

QString _item_passage_language(const nlohmann::ordered_json& record, const std::optional<QString>& text)
{
    const auto field = [&](const char* key) -> std::optional<QString> {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_string())
            return std::nullopt;
        return json::to_qstring(it->get_ref<const std::string&>());
    };
    return _effective_passage_language(text ? *text : field("chunk_text").value_or(QString()),
                                       field("source_language"));
}

std::vector<std::pair<std::size_t, std::size_t>> _round_robin_positions(std::span<const std::size_t> sizes,
                                                                        long long maximum)
{
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    if (maximum <= 0)
        return positions;
    // Lists that still hold an item at the current depth, in input order: a list that has run out
    // is never visited again.
    std::vector<std::size_t> live;
    live.reserve(sizes.size());
    unsigned long long total = 0;
    for (std::size_t list = 0; list < sizes.size(); ++list) {
        if (sizes[list] > 0)
            live.push_back(list);
        total += sizes[list];
    }
    const auto bound = static_cast<unsigned long long>(maximum);
    positions.reserve(static_cast<std::size_t>(std::min(total, bound)));
    for (std::size_t depth = 0; !live.empty(); ++depth) {
        std::size_t kept = 0;
        for (std::size_t at = 0; at < live.size(); ++at) {
            const std::size_t list = live[at];
            positions.emplace_back(list, depth);
            if (positions.size() >= bound)
                return positions;
            if (depth + 1 < sizes[list])
                live[kept++] = list;
        }
        live.resize(kept);
    }
    return positions;
}

QString _merge_context_chunks(const QStringList& texts)
{
    constexpr std::size_t LONGEST_OVERLAP = 2000;
    constexpr std::size_t SHORTEST_OVERLAP = 20;
    std::u32string result;
    bool first = true;
    for (const QString& raw : texts) {
        const std::u32string piece = text::to_code_points(text::strip(raw));
        if (piece.empty())
            continue;
        if (first) {
            result = piece;
            first = false;
            continue;
        }
        std::size_t overlap = 0;
        for (std::size_t size = std::min({result.size(), piece.size(), LONGEST_OVERLAP}); size >= SHORTEST_OVERLAP;
             --size) {
            if (result.compare(result.size() - size, size, piece, 0, size) == 0) {
                overlap = size;
                break;
            }
        }
        if (overlap)
            result.append(piece, overlap);
        else
            result.append(U"\n\n").append(piece);
    }
    return text::from_code_points(result);
}

namespace {

template<typename T>
double dot_exact(std::span<const T> left, std::span<const T> right)
{
    if (left.size() != right.size())
        throw std::invalid_argument("Embedding vectors must have the same length.");
    if constexpr (std::is_same_v<T, double>) {
        return text::fsum_of_products(left, right);
    } else {
        // Reused per thread: sentence focus asks for many thousands of single products in one run.
        thread_local std::vector<double> products;
        products.resize(left.size());
        for (std::size_t i = 0; i < left.size(); ++i)
            products[i] = static_cast<double>(left[i]) * static_cast<double>(right[i]);
        return text::fsum(products);
    }
}

template<typename T>
double cosine(std::span<const T> left, std::span<const T> right)
{
    constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
    if (left.empty() || right.empty() || left.size() != right.size())
        return NEG_INF;
    const double left_norm = std::sqrt(dot_exact(left, left));
    const double right_norm = std::sqrt(dot_exact(right, right));
    if (!(left_norm > 1e-12) || !(right_norm > 1e-12))
        return NEG_INF;
    return dot_exact(left, right) / (left_norm * right_norm);
}

} // namespace

double _embedding_dot(std::span<const double> left, std::span<const double> right)
{
    return dot_exact(left, right);
}

double _embedding_dot(std::span<const float> left, std::span<const float> right)
{
    return dot_exact(left, right);
}

double _cosine_similarity(std::span<const double> left, std::span<const double> right)
{
    return cosine(left, right);
}

double _cosine_similarity(std::span<const float> left, std::span<const float> right)
{
    return cosine(left, right);
}

} // namespace velmoran::semantic_search
