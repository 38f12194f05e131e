// Title and name rules of the APA 7 engine: sentence case with protected words, casing of names
// and journal names, and the repair of damaged metadata (wrong character set, Turkish letters,
// placeholders, hyphen spacing).

#include "formats/apa7.h"

#include "core/spelling_dictionary.h"
#include "formats/common.h"
#include "util/text.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSet>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::formats {

namespace {

using CodePoints = std::u32string;

// Compiled when first built, so that threads only ever share a finished pattern.
QRegularExpression compiled_text_pattern(const QString& pattern,
                            QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption)
{
    QRegularExpression expression(pattern, options);
    expression.optimize();
    return expression;
}

const QString UNTITLED_TEXT_SOURCE = QStringLiteral("Untitled source");

// ---- Character classes (the word model of the stored data: letters and numbers of any script) ----

bool is_alpha(char32_t c)
{
    return u_isalpha(UChar32(c));
}

bool is_decimal(char32_t c)
{
    return u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alnum(char32_t c)
{
    return is_alpha(c) || u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_word(char32_t c)
{
    return c == U'_' || is_alnum(c);
}

bool is_upper(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
}

// True when the text has upper-case letters and no lower- or title-case ones.
bool is_all_upper(const CodePoints& s)
{
    bool cased = false;
    for (char32_t c : s) {
        if (is_lower(c) || u_charType(UChar32(c)) == U_TITLECASE_LETTER)
            return false;
        cased = cased || is_upper(c);
    }
    return cased;
}

bool is_all_upper(const QString& s)
{
    return is_all_upper(text::to_code_points(s));
}

QString from(const CodePoints& s)
{
    return text::from_code_points(s);
}

CodePoints points(const QString& s)
{
    return text::to_code_points(s);
}

QString one(char32_t c)
{
    return from(CodePoints(1, c));
}

const QString DOTTED_SMALL_I = QStringLiteral("i\u0307");

// Lower-casing a dotted capital İ leaves i with a combining dot; where the rules want a plain i.
QString without_combining_dot(QString s)
{
    return s.replace(DOTTED_SMALL_I, QStringLiteral("i"));
}

QString title_case(const QString& s)
{
    return without_combining_dot(text::title(s));
}

// Case-insensitive comparison of single code points (simple folding).
bool same_ignoring_case(char32_t a, char32_t b)
{
    return a == b || u_foldCase(UChar32(a), U_FOLD_CASE_DEFAULT) == u_foldCase(UChar32(b), U_FOLD_CASE_DEFAULT);
}

// Replaces every occurrence of `word` that has no letter, digit or underscore directly before or
// after it, scanning the original text from left to right.
QString replace_whole_word(const QString& input, const QString& word, const QString& replacement, bool ignore_case)
{
    const CodePoints s = points(input);
    const CodePoints w = points(word);
    const CodePoints r = points(replacement);
    if (w.empty())
        return input;
    CodePoints out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        bool hit = i + w.size() <= s.size() && (i == 0 || !is_word(s[i - 1]))
                   && (i + w.size() == s.size() || !is_word(s[i + w.size()]));
        for (std::size_t k = 0; hit && k < w.size(); ++k)
            hit = ignore_case ? same_ignoring_case(s[i + k], w[k]) : s[i + k] == w[k];
        if (hit) {
            out += r;
            i += w.size();
        } else {
            out += s[i];
            ++i;
        }
    }
    return from(out);
}

// The shared white-space predicate as a regular-expression class (PCRE's \s misses U+001C-U+001F).
const QString SPACE_CLASS = QStringLiteral(
    "[\\t\\n\\x{0b}\\x{0c}\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}]");

// ---- Tables -------------------------------------------------------------------------------------

const QStringList& known_acronyms()
{
    static const QStringList acronyms = {
        QStringLiteral("COVID-19"), QStringLiteral("AI"), QStringLiteral("EU"), QStringLiteral("UK"),
        QStringLiteral("UN"), QStringLiteral("APA"), QStringLiteral("DNA"), QStringLiteral("DOI"),
        QStringLiteral("HIV"), QStringLiteral("MLA"), QStringLiteral("OCR"), QStringLiteral("PDF"),
        QStringLiteral("RNA"), QStringLiteral("URL"), QStringLiteral("USA"), QStringLiteral("STEM"),
        QStringLiteral("COVID"),
    };
    return acronyms;
}

const QStringList& proper_nouns(const QString& language)
{
    static const QHash<QString, QStringList> nouns = {
        {QStringLiteral("en"),
         {QStringLiteral("eu"), QStringLiteral("china"), QStringLiteral("japan"), QStringLiteral("spain"),
          QStringLiteral("europe"), QStringLiteral("france"), QStringLiteral("french"), QStringLiteral("german"),
          QStringLiteral("russia"), QStringLiteral("turkey"), QStringLiteral("chinese"), QStringLiteral("english"),
          QStringLiteral("germany"), QStringLiteral("russian"), QStringLiteral("spanish"), QStringLiteral("turkish"),
          QStringLiteral("european"), QStringLiteral("japanese")}},
        {QStringLiteral("tr"),
         {QStringLiteral("çin"), QStringLiteral("rusça"), QStringLiteral("çince"), QStringLiteral("türkiye"),
          QStringLiteral("türkçe"), QStringLiteral("fransızca"), QStringLiteral("ab"), QStringLiteral("rusya"),
          QStringLiteral("avrupa"), QStringLiteral("fransa"), QStringLiteral("almanca"), QStringLiteral("almanya"),
          QStringLiteral("ispanya"), QStringLiteral("japonca"), QStringLiteral("japonya"),
          QStringLiteral("ingilizce"), QStringLiteral("ispanyolca")}},
        {QStringLiteral("es"),
         {QStringLiteral("japón"), QStringLiteral("alemán"), QStringLiteral("españa"), QStringLiteral("inglés"),
          QStringLiteral("español"), QStringLiteral("francés"), QStringLiteral("japonés"), QStringLiteral("turquía"),
          QStringLiteral("ue"), QStringLiteral("ruso"), QStringLiteral("china"), QStringLiteral("chino"),
          QStringLiteral("rusia"), QStringLiteral("turco"), QStringLiteral("europa"), QStringLiteral("francia"),
          QStringLiteral("alemania")}},
        {QStringLiteral("de"),
         {QStringLiteral("türkei"), QStringLiteral("türkisch"), QStringLiteral("französisch"), QStringLiteral("eu"),
          QStringLiteral("china"), QStringLiteral("japan"), QStringLiteral("europa"), QStringLiteral("deutsch"),
          QStringLiteral("spanien"), QStringLiteral("englisch"), QStringLiteral("russisch"),
          QStringLiteral("russland"), QStringLiteral("spanisch"), QStringLiteral("japanisch"),
          QStringLiteral("chinesisch"), QStringLiteral("frankreich"), QStringLiteral("deutschland")}},
        {QStringLiteral("fr"),
         {QStringLiteral("français"), QStringLiteral("ue"), QStringLiteral("turc"), QStringLiteral("chine"),
          QStringLiteral("japon"), QStringLiteral("russe"), QStringLiteral("europe"), QStringLiteral("france"),
          QStringLiteral("russie"), QStringLiteral("anglais"), QStringLiteral("chinois"), QStringLiteral("espagne"),
          QStringLiteral("turquie"), QStringLiteral("allemand"), QStringLiteral("espagnol"),
          QStringLiteral("japonais"), QStringLiteral("allemagne")}},
        {QStringLiteral("ru"),
         {QStringLiteral("ес"), QStringLiteral("китай"), QStringLiteral("англия"), QStringLiteral("европа"),
          QStringLiteral("россия"), QStringLiteral("турция"), QStringLiteral("япония"), QStringLiteral("испания"),
          QStringLiteral("франция"), QStringLiteral("германия")}},
    };
    static const QStringList none;
    const auto found = nouns.constFind(language);
    return found == nouns.constEnd() ? none : *found;
}

const std::array<std::pair<const char*, const char*>, 7> TURKISH_WORDS = {{
    {"Turkiye", "Türkiye"},
    {"TURKIYE", "TÜRKİYE"},
    {"Kibris", "Kıbrıs"},
    {"Universitesi", "Üniversitesi"},
    {"UNIVERSITESI", "ÜNİVERSİTESİ"},
    {"Fakultesi", "Fakültesi"},
    {"FAKULTESI", "FAKÜLTESİ"},
}};

// ---- Mojibake -----------------------------------------------------------------------------------

bool is_mojibake_marker(char32_t c)
{
    switch (c) {
    case U'Ã':
    case U'Ä':
    case U'Å':
    case U'Â':
    case U'Ð':
    case U'Ñ':
    case 0xFFFD:
        return true;
    default:
        return false;
    }
}

std::optional<QByteArray> encode_latin1(const CodePoints& s)
{
    QByteArray out;
    out.reserve(qsizetype(s.size()));
    for (char32_t c : s) {
        if (c > 0xFF)
            return std::nullopt;
        out.append(char(c));
    }
    return out;
}

// Strict Windows-1252: the five bytes the code page leaves undefined (and so the code points
// U+0081, U+008D, U+008F, U+0090, U+009D) have no encoding.
std::optional<QByteArray> encode_cp1252(const CodePoints& s)
{
    static constexpr std::array<char16_t, 32> HIGH = {
        0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
        0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
    };
    QByteArray out;
    out.reserve(qsizetype(s.size()));
    for (char32_t c : s) {
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.append(char(c));
            continue;
        }
        std::size_t index = 0;
        while (index < HIGH.size() && (HIGH[index] == 0 || HIGH[index] != c))
            ++index;
        if (index == HIGH.size())
            return std::nullopt;
        out.append(char(0x80 + index));
    }
    return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
std::optional<CodePoints> decode_utf8_strict(const QByteArray& bytes)
{
    CodePoints out;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const std::size_t size = std::size_t(bytes.size());
    std::size_t i = 0;
    auto continuation = [&](std::size_t at, unsigned char low, unsigned char high) {
        return at < size && data[at] >= low && data[at] <= high;
    };
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            out += char32_t(lead);
            i += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(i + 1, 0x80, 0xBF))
                return std::nullopt;
            out += char32_t(((lead & 0x1F) << 6) | (data[i + 1] & 0x3F));
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (!continuation(i + 1, low, high) || !continuation(i + 2, 0x80, 0xBF))
                return std::nullopt;
            out += char32_t(((lead & 0x0F) << 12) | ((data[i + 1] & 0x3F) << 6) | (data[i + 2] & 0x3F));
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (!continuation(i + 1, low, high) || !continuation(i + 2, 0x80, 0xBF)
                || !continuation(i + 3, 0x80, 0xBF))
                return std::nullopt;
            out += char32_t(((lead & 0x07) << 18) | ((data[i + 1] & 0x3F) << 12) | ((data[i + 2] & 0x3F) << 6)
                            | (data[i + 3] & 0x3F));
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// ---- Protected words of a title -----------------------------------------------------------------

// The case-folded form used to compare words; Turkish text also drops the dot that folding leaves
// on a dotted capital İ.
QString fold_key(const QString& token, const QString& language)
{
    const QString folded = text::casefold(token);
    return language == QLatin1String("tr") ? without_combining_dot(folded) : folded;
}

QString capitalize_word(const QString& word, const QString& language)
{
    if (word.isEmpty())
        return word;
    const CodePoints s = points(word);
    const QString first = (language == QLatin1String("tr") && s[0] == U'i') ? QStringLiteral("İ") : text::upper(one(s[0]));
    return first + from(s.substr(1));
}

bool is_apostrophe(char32_t c)
{
    return c == U'\'' || c == U'’';
}

// Runs of letters and digits, possibly joined to further runs by an apostrophe or a hyphen, and
// with `across_slashes` by a slash as well.
QStringList protectable_tokens(const CodePoints& s, bool across_slashes = false)
{
    QStringList tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_alnum(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_alnum(s[j]))
            ++j;
        while (j + 1 < s.size() && (is_apostrophe(s[j]) || s[j] == U'-' || (across_slashes && s[j] == U'/'))
               && is_alnum(s[j + 1])) {
            ++j;
            while (j < s.size() && is_alnum(s[j]))
                ++j;
        }
        tokens.append(from(s.substr(i, j - i)));
        i = j;
    }
    return tokens;
}

// Prefixes that stand before a name ("non-Hodgkin", "anti-American", "pre-Columbian"): lowered
// there, while a common word before a name is a name itself ("Black-Scholes", "Hardy-Weinberg").
bool is_prefix_before_name(const QString& part)
{
    static const QSet<QString> PREFIXES{
        QStringLiteral("ante"),  QStringLiteral("anti"),   QStringLiteral("circum"), QStringLiteral("co"),
        QStringLiteral("contra"), QStringLiteral("counter"), QStringLiteral("de"),   QStringLiteral("ex"),
        QStringLiteral("extra"), QStringLiteral("hyper"),  QStringLiteral("infra"),  QStringLiteral("inter"),
        QStringLiteral("intra"), QStringLiteral("meta"),   QStringLiteral("mid"),    QStringLiteral("multi"),
        QStringLiteral("neo"),   QStringLiteral("non"),    QStringLiteral("pan"),    QStringLiteral("para"),
        QStringLiteral("post"),  QStringLiteral("pre"),    QStringLiteral("pro"),    QStringLiteral("proto"),
        QStringLiteral("pseudo"), QStringLiteral("quasi"), QStringLiteral("semi"),   QStringLiteral("sub"),
        QStringLiteral("super"), QStringLiteral("supra"),  QStringLiteral("trans"),  QStringLiteral("ultra"),
        QStringLiteral("un"),
    };
    return PREFIXES.contains(text::casefold(part));
}

// Whether a common word after a name reads as what the name qualifies ("Alzheimer-type",
// "Bayes-optimal", "Newton-like", "Fourier-based"): an adjective or participle by its ending, or one
// of the words that make such compounds. A noun there is the second name of a pair, whatever else
// it means ("Diels-Alder", "Friedel-Crafts").
bool reads_as_modifier(const QString& part)
{
    static const QSet<QString> HEADS{
        QStringLiteral("type"), QStringLiteral("like"), QStringLiteral("style"),
        QStringLiteral("free"), QStringLiteral("class"), QStringLiteral("wise"),
    };
    static const QStringList ENDINGS{
        QStringLiteral("al"),   QStringLiteral("ic"),   QStringLiteral("ive"),  QStringLiteral("ous"),
        QStringLiteral("ent"),  QStringLiteral("ant"),  QStringLiteral("able"), QStringLiteral("ible"),
        QStringLiteral("ed"),   QStringLiteral("ing"),  QStringLiteral("less"), QStringLiteral("ful"),
        QStringLiteral("ary"),  QStringLiteral("ory"),
    };
    // A stem of three letters or more before the ending: "reed" or "grant" end in no suffix.
    constexpr qsizetype SHORTEST_STEM = 3;
    const QString word = text::casefold(part);
    if (HEADS.contains(word))
        return true;
    return std::any_of(ENDINGS.begin(), ENDINGS.end(), [&word](const QString& ending) {
        return word.endsWith(ending) && text::length(word) - text::length(ending) >= SHORTEST_STEM;
    });
}

// The form of a word whose hyphens or slashes join names: eponyms and pairs of names
// ("Kaplan-Meier", "Creutzfeldt-Jakob", "Israel/Palestine"), where some capitalised side is no
// common word of the language, and a name after a small prefix ("non-Hodgkin"), kept as stored. In
// a title-case word each side is decided on its own: a name keeps its capital (also one the list
// gives as a name besides a common word, "Smith/Jones"); a prefix before the first name is lowered
// ("anti-American"), and so is a common word after a name that qualifies it ("Alzheimer-type",
// "Bayes-optimal"); any other common word is a name of the pair ("Black-Scholes", "Diels-Alder").
// A compound of common words written in title case ("Mixed-Effects", "Input/Output") joins no
// names.
std::optional<QString> names_joined_form(const QString& token, const QString& language)
{
    QStringList parts;
    QStringList separators;
    qsizetype from = 0;
    for (qsizetype k = 0; k <= token.size(); ++k) {
        if (k < token.size() && token.at(k) != u'-' && token.at(k) != u'/')
            continue;
        parts.append(token.mid(from, k - from));
        if (k < token.size())
            separators.append(token.at(k));
        from = k + 1;
    }
    if (parts.size() < 2 || std::any_of(parts.begin(), parts.end(), [](const QString& part) { return part.isEmpty(); }))
        return std::nullopt;
    const auto capitalised = [](const QString& part) { return is_upper(points(part).front()); };
    if (!capitalised(parts.first())) {
        if (std::any_of(parts.begin() + 1, parts.end(), capitalised))
            return token;
        return std::nullopt;
    }
    if (!std::all_of(parts.begin(), parts.end(), capitalised))
        return std::nullopt;
    constexpr qsizetype SHORTEST_NAME = 4;
    const std::shared_ptr<const spelling::SpellingDictionary> dictionary = spelling::dictionary_for(language);
    if (!dictionary)
        return std::nullopt;
    const auto only_a_name = [&dictionary](const QString& part) {
        return text::length(part) >= SHORTEST_NAME && !dictionary->knows_in_lower_case(part);
    };
    const QStringList& nouns = proper_nouns(language);
    const auto listed_noun = [&nouns, &language](const QString& part) { return nouns.contains(fold_key(part, language)); };
    if (std::none_of(parts.begin(), parts.end(), only_a_name) && std::none_of(parts.begin(), parts.end(), listed_noun))
        return std::nullopt;
    QString form;
    bool after_name = false;
    for (qsizetype k = 0; k < parts.size(); ++k) {
        const QString& part = parts.at(k);
        const bool name = only_a_name(part) || dictionary->knows_as_listed(part) || listed_noun(part);
        const bool lowered = !name && (after_name ? reads_as_modifier(part) : is_prefix_before_name(part));
        form += lowered ? text::lower(part) : part;
        after_name = after_name || name;
        if (k < separators.size())
            form += separators.at(k);
    }
    return form;
}

// The protected form of a token, or nullopt. Outside a title stored in capitals, a word whose own
// capitals carry meaning (NASA, mRNA, DNA-binding) is kept as it stands.
std::optional<QString> protected_form(const QString& token, const QString& language, bool all_caps_title)
{
    const CodePoints s = points(token);
    bool has_letter = false;
    bool has_digit = false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        has_letter = has_letter || is_alpha(s[k]);
        has_digit = has_digit || is_decimal(s[k]);
    }
    if (!has_letter)
        return std::nullopt;
    const QString upper = text::upper(token);
    if (known_acronyms().contains(upper))
        return upper;
    // Package names, versions and formulas are written as their authors wrote them ("lme4",
    // "H1N1"); a lone capital is a name, a numeral or a variable ("R", "C++", "I").
    if (has_digit || common::is_kept_capital_letter(token, language))
        return token;
    // Capitals that follow a hyphen ("Mixed-Effects") carry no meaning of their own, unless they
    // are names.
    if (!all_caps_title && common::has_meaningful_case(token))
        return token;
    if (!all_caps_title) {
        if (std::optional<QString> form = names_joined_form(token, language))
            return form;
    }
    const QString folded = fold_key(token, language);
    for (const QString& noun : proper_nouns(language)) {
        if (folded == noun)
            return capitalize_word(noun, language);
    }
    // Beside the table: a capitalised word that the dictionary knows only as a name ("England").
    if (!all_caps_title && common::is_dictionary_name(token, language))
        return token;
    for (const QString& noun : proper_nouns(language)) {
        if (folded.startsWith(noun) && folded.size() > noun.size() && (folded.at(noun.size()) == QLatin1Char('\'')
                                                                       || folded.at(noun.size()) == QChar(0x2019)))
            return capitalize_word(noun, language) + folded.mid(noun.size());
    }
    return std::nullopt;
}

// The word tokens that decide whether a title is headline-cased: runs of letters standing as whole
// words (a run glued to a digit or an underscore does not count).
std::vector<CodePoints> word_tokens(const CodePoints& s)
{
    std::vector<CodePoints> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_word(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool letters_only = true;
        while (j < s.size() && is_word(s[j])) {
            letters_only = letters_only && s[j] != U'_' && !is_decimal(s[j]);
            ++j;
        }
        if (letters_only)
            tokens.push_back(s.substr(i, j - i));
        i = j;
    }
    return tokens;
}

bool is_opening_mark(char32_t c)
{
    return c == U'\'' || c == U'"' || c == U'“' || c == U'‘' || c == U'(' || c == U'[';
}

// The first letter after any opening marks in upper case, unless the first word's capitals or
// digits carry meaning ("iPhone", "lme4").
QString raise_first_letter(const QString& title, const QString& language)
{
    CodePoints s = points(title);
    std::size_t i = 0;
    while (i < s.size() && (text::is_space(s[i]) || is_opening_mark(s[i])))
        ++i;
    if (i >= s.size() || !is_alpha(s[i]))
        return title;
    const QStringList tokens = protectable_tokens(s.substr(i));
    if (!tokens.isEmpty()
        && (common::has_meaningful_case(tokens.first())
            || std::any_of(tokens.first().begin(), tokens.first().end(), [](QChar c) { return c.isDigit(); })))
        return title;
    return from(s.substr(0, i)) + capitalize_word(from(s.substr(i)), language);
}

} // namespace

// ---- Text rules ---------------------------------------------------------------------------------

bool APA7Engine::_contains_cjk(const QString& value)
{
    for (char32_t c : points(value)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x309F)
            || (c >= 0x30A0 && c <= 0x30FF))
            return true;
    }
    return false;
}

QString APA7Engine::_repair_mojibake(const QString& value)
{
    const CodePoints original = points(value);
    bool marked = false;
    for (char32_t c : original)
        marked = marked || is_mojibake_marker(c);
    if (!marked)
        return value;

    std::vector<CodePoints> candidates = {original};
    for (const auto& encoded : {encode_latin1(original), encode_cp1252(original)}) {
        if (!encoded)
            continue;
        if (std::optional<CodePoints> decoded = decode_utf8_strict(*encoded))
            candidates.push_back(std::move(*decoded));
    }
    auto score = [](const CodePoints& s) {
        std::size_t markers = 0;
        for (char32_t c : s)
            markers += is_mojibake_marker(c) ? (c == 0xFFFD ? 3 : 1) : 0;
        return markers;
    };
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        const std::size_t a = score(candidates[k]);
        const std::size_t b = score(candidates[best]);
        if (a < b || (a == b && candidates[k].size() > candidates[best].size()))
            best = k;
    }
    return best == 0 ? value : from(candidates[best]);
}

QString APA7Engine::_normalize_local_characters(const QString& value, const QString& language)
{
    if (value.isEmpty())
        return value;
    QString out = _repair_mojibake(value);
    if (language == QLatin1String("tr")) {
        for (const auto& [written, meant] : TURKISH_WORDS)
            out = replace_whole_word(out, QString::fromUtf8(written), QString::fromUtf8(meant), false);
    }
    return out;
}

QString APA7Engine::_normalize_hyphen_spacing(const QString& value)
{
    static const QString letters = QStringLiteral("A-Za-zÇĞİÖŞÜçğıöşü\\x{0410}-\\x{044F}");
    static const QRegularExpression letter_digit = compiled_text_pattern(
        QStringLiteral("(?<=[%1])%2*-%2*(?=\\d)").arg(letters, SPACE_CLASS),
        QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression digit_letter = compiled_text_pattern(
        QStringLiteral("(?<=\\d)%2*-%2*(?=[%1])").arg(letters, SPACE_CLASS),
        QRegularExpression::UseUnicodePropertiesOption);
    QString out = value;
    out.replace(letter_digit, QStringLiteral("-"));
    out.replace(digit_letter, QStringLiteral("-"));
    return out;
}

QString APA7Engine::_clean_bracket_artifacts(const QString& value)
{
    static const QRegularExpression placeholder = compiled_text_pattern(
        QStringLiteral("%1*\\[(?:as|na|n/a|null|none)\\]%1*").arg(SPACE_CLASS),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QString out = text::strip(value);
    out.replace(placeholder, QStringLiteral(" "));
    return _normalize_hyphen_spacing(text::collapse_whitespace(out));
}

QString APA7Engine::_normalize_person_part(const QString& part)
{
    const QString repaired = text::strip(_normalize_local_characters(part));
    if (repaired.isEmpty() || _contains_cjk(repaired))
        return repaired;
    return is_all_upper(repaired) ? title_case(repaired) : repaired;
}

QString APA7Engine::_title_case_if_all_caps(const QString& value, const QString& language)
{
    const QString cleaned = _clean_bracket_artifacts(_normalize_local_characters(value, language));
    if (_contains_cjk(cleaned))
        return cleaned;
    if (!is_all_upper(cleaned))
        return cleaned;
    return _normalize_local_characters(common::restore_written_case(cleaned, title_case(cleaned)), language);
}

QString APA7Engine::_book_title(const QString& title, const QString& language)
{
    QString book = text::strip(title);
    if (book.isEmpty())
        book = UNTITLED_TEXT_SOURCE;
    book = _sentence_case_title(book, language);
    if (language == QLatin1String("ja"))
        return QStringLiteral("『") + book + QStringLiteral("』");
    return book;
}

QString APA7Engine::_sentence_case_title(const QString& title, const QString& language)
{
    const QString cleaned = _clean_bracket_artifacts(text::strip(_normalize_local_characters(title, language)));
    if (cleaned.isEmpty())
        return UNTITLED_TEXT_SOURCE;
    if (language == QLatin1String("ja") || language == QLatin1String("zh") || language == QLatin1String("other"))
        return cleaned;

    const CodePoints original = points(cleaned);
    const std::vector<CodePoints> tokens = word_tokens(original);
    if (tokens.empty())
        return cleaned;
    std::size_t capitalised = 0;
    for (const CodePoints& token : tokens)
        capitalised += is_upper(token[0]) ? 1 : 0;
    const bool all_caps = is_all_upper(original);
    if (!all_caps) {
        // A title in another language is never re-cased: its capitals follow that language's own
        // rules (German nouns, for one). Where the title would have been re-cased, only its first
        // letter is raised.
        if (language != QLatin1String("en")) {
            if (double(capitalised) / double(tokens.size()) < 0.55)
                return cleaned;
            return raise_first_letter(cleaned, language);
        }
        // A title already in sentence case holds proper nouns that no word list knows: it is
        // lowered only when its words, counted either way, say it is in title case.
        if (double(capitalised) / double(tokens.size()) < 0.55 || !common::reads_as_title_case(cleaned))
            return common::raise_sentence_starts(cleaned);
    }

    if (language == QLatin1String("de"))
        return _title_case_if_all_caps(cleaned, language);

    // Words that keep their form, in the order they first occur; a later word with the same key
    // takes over the form but not the place.
    QStringList keys;
    QHash<QString, QString> forms;
    const auto protect = [&](const QString& token, const QString& form) {
        const QString key = fold_key(token, language);
        if (!forms.contains(key))
            keys.append(key);
        forms.insert(key, form);
    };
    for (const QString& token : protectable_tokens(original)) {
        if (const std::optional<QString> form = protected_form(token, language, all_caps))
            protect(token, *form);
    }
    // Sides that a slash joins are judged together as the sides of a hyphen are ("Israel/Palestine"
    // joins names, "Input/Output" common words); a side whose own capitals or digits carry meaning
    // ("COVID/Influenza", "HTTP/1.1") is left to its own token.
    if (!all_caps) {
        for (const QString& group : protectable_tokens(original, true)) {
            if (!group.contains(u'/') || common::has_meaningful_case(group)
                || std::any_of(group.begin(), group.end(), [](QChar c) { return c.isDigit(); }))
                continue;
            if (const std::optional<QString> form = names_joined_form(group, language))
                protect(group, *form);
        }
    }

    QString lowered = text::lower(cleaned);
    if (language == QLatin1String("tr"))
        lowered = without_combining_dot(lowered);
    CodePoints s = points(lowered);

    CodePoints out;
    std::size_t i = 0;
    while (i < s.size() && (text::is_space(s[i]) || is_opening_mark(s[i])))
        out += s[i++];
    if (i < s.size() && is_alpha(s[i]))
        out += points(text::upper(one(s[i++])));
    while (i < s.size()) {
        const char32_t c = s[i];
        out += c;
        ++i;
        if (c != U':')
            continue;
        std::size_t j = i;
        while (j < s.size() && text::is_space(s[j]))
            ++j;
        if (j > i && j < s.size() && is_alpha(s[j])) {
            out += s.substr(i, j - i);
            out += points(text::upper(one(s[j])));
            i = j + 1;
        }
    }

    QString result = common::restore_written_case(cleaned, from(out));
    for (const QString& key : keys)
        result = replace_whole_word(result, key, forms.value(key), true);
    // A protected form may open the title in small letters ("non-Hodgkin"); the title opens with a
    // capital all the same, as each subtitle and sentence does.
    result = raise_first_letter(result, language);
    return language == QLatin1String("en") ? common::raise_sentence_starts(result) : result;
}

} // namespace velmoran::formats
