#include "core/semantic_directness.h"

#include "util/lru_memo.h"
#include "util/text.h"

#include <QRegularExpression>
#include <QSet>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>

namespace velmoran {

namespace {

using u32 = std::u32string;

QString qs(const u32& s)
{
    return text::from_code_points(s);
}

u32 cps(const QString& s)
{
    return text::to_code_points(s);
}

bool directness_is_letter(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK) != 0;
}

bool is_number(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_N_MASK) != 0;
}

bool is_word_char(char32_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    return directness_is_letter(c) || is_number(c);
}

bool is_decimal(char32_t c)
{
    if (c < 0x80)
        return c >= u'0' && c <= u'9';
    return u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool directness_is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
           || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_latin_letter(char32_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= 0x00C0 && c <= 0x024F);
}

bool is_cyrillic_letter(char32_t c)
{
    return c >= 0x0400 && c <= 0x04FF;
}

bool is_dash(char32_t c)
{
    return c == u'-' || (c >= 0x2010 && c <= 0x2014);
}

bool is_space(char32_t c)
{
    return text::is_space(c);
}

bool is_ascii(const QString& s)
{
    for (const QChar c : s) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

u32 nfkc(const QString& value)
{
    return cps(text::normalize(value, text::NormalForm::NFKC));
}

bool holds_cjk(const u32& s)
{
    return std::any_of(s.begin(), s.end(), directness_is_cjk);
}

QString script_family(const u32& s)
{
    if (holds_cjk(s))
        return QStringLiteral("cjk");
    if (std::any_of(s.begin(), s.end(), is_cyrillic_letter))
        return QStringLiteral("cyrillic");
    if (std::any_of(s.begin(), s.end(), is_latin_letter))
        return QStringLiteral("latin");
    return QStringLiteral("other");
}

bool is_numeric_token(const QString& token)
{
    return token.startsWith(u"num:");
}

qsizetype cp_length(const QString& s)
{
    qsizetype n = s.size();
    for (const QChar c : s) {
        if (c.isLowSurrogate())
            --n;
    }
    return n;
}

// ---- Folding ---------------------------------------------------------------------------------------

LruMemo<QString>& fold_memo()
{
    static LruMemo<QString> memo(32768);
    return memo;
}

QString compute_fold(const QString& value)
{
    const u32 decomposed = cps(text::normalize(text::casefold(value), text::NormalForm::NFKD));
    u32 kept;
    kept.reserve(decomposed.size());
    char32_t last_base = 0;
    for (const char32_t c : decomposed) {
        if (u_charType(UChar32(c)) == U_NON_SPACING_MARK) {
            if (is_latin_letter(last_base))
                continue;
        } else {
            last_base = c;
        }
        kept.push_back(c);
    }
    u32 composed = cps(text::normalize(qs(kept), text::NormalForm::NFC));
    for (char32_t& c : composed) {
        if (c == 0x0131)
            c = u'i';
        else if (c == 0x0142)
            c = u'l';
    }
    return qs(composed);
}

// Words and query components repeat across passages and are worth remembering; whole passages
// (folded for the CJK sequence test) rarely repeat, and a memo of entries that size would hold
// hundreds of megabytes.
constexpr qsizetype MAXIMUM_REMEMBERED_FOLD_UNITS = 64;

QString fold(const QString& value)
{
    // Plain ASCII folds to its lower case; skipping the memo's lock keeps passage tokenising cheap.
    if (is_ascii(value))
        return value.toLower();
    if (value.size() > MAXIMUM_REMEMBERED_FOLD_UNITS)
        return compute_fold(value);
    return fold_memo().get(value, [&] { return compute_fold(value); });
}

QString compact(const QString& value)
{
    u32 out;
    for (const char32_t c : cps(fold(value))) {
        if (is_word_char(c))
            out.push_back(c);
    }
    return qs(out);
}

// Whether the compact form of `passage` holds `reduced` (a compact identifier) as whole words of
// the passage: its first character opens a word and its last one closes a word. Joined or spaced
// writings ("IL6", "IL 6") match; the end of "until" and a following "6" do not.
bool holds_compact_words(const QString& passage, const QString& reduced)
{
    const u32 needle = cps(reduced);
    if (needle.empty())
        return false;
    u32 joined;
    std::vector<char> opens;
    std::vector<char> closes;
    const u32 folded = cps(fold(passage));
    for (std::size_t i = 0; i < folded.size(); ++i) {
        if (!is_word_char(folded[i]))
            continue;
        joined.push_back(folded[i]);
        opens.push_back(i == 0 || !is_word_char(folded[i - 1]));
        closes.push_back(i + 1 == folded.size() || !is_word_char(folded[i + 1]));
    }
    for (std::size_t at = joined.find(needle); at != u32::npos; at = joined.find(needle, at + 1)) {
        if (opens[at] && closes[at + needle.size() - 1])
            return true;
    }
    return false;
}

// ---- Words and numeric aliases ---------------------------------------------------------------------

struct Word {
    qsizetype start = 0;
    qsizetype end = 0;
    QString token;
};

struct Tokens {
    u32 text;
    std::vector<Word> words;
};

bool parse_standard_roman(const u32& s)
{
    if (s.empty())
        return false;
    size_t i = 0;
    auto repeat = [&](char32_t c, int maximum) {
        for (int n = 0; n < maximum && i < s.size() && s[i] == c; ++n)
            ++i;
    };
    auto group = [&](char32_t one, char32_t five, char32_t ten) {
        if (i + 1 < s.size() && s[i] == one && (s[i + 1] == ten || s[i + 1] == five)) {
            i += 2;
            return;
        }
        if (i < s.size() && s[i] == five)
            ++i;
        repeat(one, 3);
    };
    repeat(u'M', 3);
    group(u'C', u'D', u'M');
    group(u'X', u'L', u'C');
    group(u'I', u'V', u'X');
    return i == s.size();
}

int roman_symbol(char32_t c)
{
    switch (c) {
    case u'I': return 1;
    case u'V': return 5;
    case u'X': return 10;
    case u'L': return 50;
    case u'C': return 100;
    case u'D': return 500;
    case u'M': return 1000;
    default: return 0;
    }
}

LruMemo<std::optional<int>>& roman_memo()
{
    static LruMemo<std::optional<int>> memo(512);
    return memo;
}

std::optional<int> roman_value(const u32& word)
{
    if (word.empty() || word.size() > 15)
        return std::nullopt;
    for (const char32_t c : word) {
        if (roman_symbol(c) == 0)
            return std::nullopt;
    }
    return roman_memo().get(qs(word), [&]() -> std::optional<int> {
        if (!parse_standard_roman(word))
            return std::nullopt;
        int total = 0;
        int last = 0;
        for (auto it = word.rbegin(); it != word.rend(); ++it) {
            const int value = roman_symbol(*it);
            if (value < last) {
                total -= value;
            } else {
                total += value;
                last = value;
            }
        }
        return total;
    });
}

bool letters_then_space_before(const u32& text, qsizetype start)
{
    qsizetype i = start - 1;
    if (i < 0 || !is_space(text[size_t(i)]))
        return false;
    while (i >= 0 && is_space(text[size_t(i)]))
        --i;
    return i >= 0 && directness_is_letter(text[size_t(i)]);
}

bool space_then_letter_after(const u32& text, qsizetype end)
{
    qsizetype i = end;
    const qsizetype n = qsizetype(text.size());
    if (i >= n || !is_space(text[size_t(i)]))
        return false;
    while (i < n && is_space(text[size_t(i)]))
        ++i;
    return i < n && directness_is_letter(text[size_t(i)]);
}

std::optional<QString> numeric_alias(const u32& text, qsizetype start, qsizetype end)
{
    const u32 word = text.substr(size_t(start), size_t(end - start));
    if (std::all_of(word.begin(), word.end(), is_decimal)) {
        // Kept as text, so a number of any length neither overflows nor collides with another.
        QString digits;
        for (const char32_t c : word) {
            const int d = c < 0x80 ? int(c - u'0') : u_charDigitValue(UChar32(c));
            if (digits.isEmpty() && d == 0)
                continue;
            digits.append(QChar(u'0' + d));
        }
        return QStringLiteral("num:") + (digits.isEmpty() ? QStringLiteral("0") : digits);
    }
    const std::optional<int> value = roman_value(word);
    if (!value)
        return std::nullopt;
    const qsizetype n = qsizetype(text.size());
    const char32_t after = end < n ? text[size_t(end)] : 0;
    const char32_t before = start > 0 ? text[size_t(start - 1)] : 0;
    bool numeric = after == u'.' || (before == u'(' && after == u')');
    if (!numeric && *value >= 1 && *value <= 399)
        numeric = letters_then_space_before(text, start) || space_then_letter_after(text, end);
    if (!numeric)
        return std::nullopt;
    return QStringLiteral("num:") + QString::number(*value);
}

Tokens tokenize(const QString& value)
{
    Tokens out;
    out.text = nfkc(value);
    const u32& t = out.text;
    const qsizetype n = qsizetype(t.size());
    qsizetype i = 0;
    while (i < n) {
        if (!is_word_char(t[size_t(i)])) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && is_word_char(t[size_t(j)]))
            ++j;
        std::optional<QString> alias = numeric_alias(t, i, j);
        out.words.push_back({i, j, alias ? *alias : fold(qs(t.substr(size_t(i), size_t(j - i))))});
        i = j;
    }
    return out;
}

QStringList tokens_of(const Tokens& tokens)
{
    QStringList out;
    out.reserve(qsizetype(tokens.words.size()));
    for (const Word& w : tokens.words)
        out.append(w.token);
    return out;
}

// ---- Fixed data ------------------------------------------------------------------------------------

QStringList words(const char* list)
{
    return QString::fromUtf8(list).split(u' ', Qt::SkipEmptyParts);
}

const QHash<QString, QSet<QString>>& stopword_sets()
{
    static const QHash<QString, QSet<QString>> sets = [] {
        const std::array<std::pair<const char*, const char*>, 6> lists{{
            {"en", "a an and are as at be between by does during for from how in into is of on or that the this to "
                   "under with"},
            {"tr", "ama arasindaki bir bu da dan de den ile icin in mi mu nasil nin nun un ve veya ya gibi olan "
                   "olarak sirasinda uzerine ye yi yu"},
            {"es", "al bajo como con de del durante el en entre la las los o para por que sobre un una y"},
            {"de", "an als auf aus bei das dem den der des die ein eine fur im in mit unter und von wahrend wie "
                   "zwischen zu zur"},
            {"fr", "a au aux avec comment dans de des du en entre et la le les ou par pendant pour sous sur un une"},
            {"ru", "а в во время для и из как к между на не о от по при с со у или"},
        }};
        QHash<QString, QSet<QString>> out;
        QSet<QString> all;
        for (const auto& [code, list] : lists) {
            QSet<QString> set;
            for (const QString& w : words(list))
                set.insert(fold(w));
            all.unite(set);
            out.insert(QString::fromLatin1(code), set);
        }
        out.insert(QString(), all);
        out.insert(QStringLiteral("ja"), {});
        out.insert(QStringLiteral("zh"), {});
        return out;
    }();
    return sets;
}

const QSet<QString>& stopwords_of(const QString& language)
{
    return *stopword_sets().find(language);
}

QStringList folded_unique(const QStringList& list)
{
    QStringList out;
    for (const QString& s : list) {
        const QString f = fold(s);
        if (!out.contains(f))
            out.append(f);
    }
    return out;
}

const QHash<QString, QStringList>& inflection_lists()
{
    static const QHash<QString, QStringList> lists = [] {
        const std::array<std::pair<const char*, const char*>, 6> raw{{
            {"en", "ations ation ments ment ingly ing ied ies ers er ed es s"},
            {"tr", "lariniz leriniz larin lerin lardan lerden daki deki lik luk nin nun dan den lar ler si su in un "
                   "i u"},
            {"es", "aciones acion mente amientos amiento es os as s"},
            {"de", "ungen ung ischen ischer ische lich ern en er es e n s"},
            {"fr", "ements ement ations ation iques ique ées ée es s"},
            {"ru", "иями ями ами ого ему ыми ий ый ая яя ое ее ые ие ов ев ам ям ах ях ы и а я ь"},
        }};
        QHash<QString, QStringList> out;
        QStringList joined;
        for (const auto& [code, list] : raw) {
            const QStringList folded = folded_unique(words(list));
            out.insert(QString::fromLatin1(code), folded);
            joined.append(folded);
        }
        const QStringList joined_unique = folded_unique(joined);
        out.insert(QString(), joined_unique);
        out.insert(QStringLiteral("ja"), joined_unique);
        out.insert(QStringLiteral("zh"), joined_unique);
        return out;
    }();
    return lists;
}

const QHash<QString, QStringList>& derivational_lists()
{
    static const QHash<QString, QStringList> lists = [] {
        const std::array<std::pair<const char*, const char*>, 6> raw{{
            {"en", "ational ation ition ization isation ological ologist ology ical ically ivity ness ship ism ist "
                   "ize ise ify ous ive al ic y"},
            {"tr", "cilik cilig cılık çilik culuk çuluk sel sal lik lık luk lük ci cı cu cü çi çı çu çü mak mek ma "
                   "me ca ce"},
            {"es", "izaciones izacion aciones acion imientos imiento mente idad ismo ista ico ica al"},
            {"de", "isierungen isierung schaften schaft lichkeiten lichkeit ungen ung isch lich ismus ist"},
            {"fr", "isations isation issements issement ations ation ements ement iquement ique isme iste ite al"},
            {"ru", "изация изации ирование ирования ность ности тель ский ская ское изм ист"},
        }};
        QHash<QString, QStringList> out;
        for (const auto& [code, list] : raw) {
            QStringList folded = folded_unique(words(list));
            std::stable_sort(folded.begin(), folded.end(),
                             [](const QString& a, const QString& b) { return cp_length(a) > cp_length(b); });
            out.insert(QString::fromLatin1(code), folded);
        }
        return out;
    }();
    return lists;
}

int minimum_root_length(const QString& language)
{
    return language == u"ru" || language == u"tr" ? 4 : 5;
}

// ---- Word relations --------------------------------------------------------------------------------

// Built in a buffer of the thread that the returned key shares: while no earlier key is still
// held (a memo hit drops it at once), the next key reuses the buffer instead of allocating.
QString memo_key(const QString& a, const QString& b, const QString& language = {})
{
    thread_local QString buffer;
    buffer.resize(0);
    buffer.reserve(a.size() + b.size() + language.size() + 2);
    buffer.append(a).append(QChar(0x1F)).append(b).append(QChar(0x1F)).append(language);
    return buffer;
}

LruMemo<QSet<QString>>& stem_memo()
{
    static LruMemo<QSet<QString>> memo(8192);
    return memo;
}

QSet<QString> stem_variants(const QString& token, const QString& language)
{
    return stem_memo().get(token + QChar(0x1F) + language, [&] {
        const QStringList& suffixes = *inflection_lists().find(language);
        QSet<QString> found{token};
        QStringList frontier{token};
        for (int pass = 0; pass < 2 && !frontier.isEmpty(); ++pass) {
            QStringList added;
            for (const QString& value : frontier) {
                const qsizetype length = cp_length(value);
                for (const QString& suffix : suffixes) {
                    if (!value.endsWith(suffix) || length - cp_length(suffix) < 3)
                        continue;
                    const QString root = value.left(value.size() - suffix.size());
                    if (!found.contains(root)) {
                        found.insert(root);
                        added.append(root);
                    }
                }
            }
            frontier = added;
        }
        return found;
    });
}

qsizetype common_prefix(const QString& a, const QString& b)
{
    const u32 x = cps(a);
    const u32 y = cps(b);
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i])
        ++i;
    return qsizetype(i);
}

LruMemo<QStringList>& grapheme_memo()
{
    static LruMemo<QStringList> memo(32768);
    return memo;
}

QStringList graphemes(const QString& value)
{
    return grapheme_memo().get(value, [&] {
        QStringList units;
        for (const char32_t c : cps(text::normalize(value, text::NormalForm::NFC))) {
            const QString piece = qs(u32(1, c));
            if (!units.isEmpty() && u_getCombiningClass(UChar32(c)) != 0)
                units.last().append(piece);
            else
                units.append(piece);
        }
        return units;
    });
}

LruMemo<bool>& single_edit_memo()
{
    static LruMemo<bool> memo(32768);
    return memo;
}

bool single_edit_neighbor(const QString& left, const QString& right)
{
    if (left == right || is_numeric_token(left) || is_numeric_token(right))
        return false;
    const qsizetype a = cp_length(left);
    const qsizetype b = cp_length(right);
    if (std::min(a, b) < 4 || std::abs(a - b) > 1)
        return false;
    return single_edit_memo().get(memo_key(left, right), [&] {
        if (left.contains(right) || right.contains(left))
            return false;
        if (script_family(cps(left)) != script_family(cps(right)))
            return false;
        const QStringList x = graphemes(left);
        const QStringList y = graphemes(right);
        if (std::abs(x.size() - y.size()) > 1)
            return false;
        if (x.size() == y.size()) {
            std::vector<qsizetype> differing;
            for (qsizetype i = 0; i < x.size(); ++i) {
                if (x[i] != y[i])
                    differing.push_back(i);
            }
            if (differing.size() == 1)
                return true;
            return differing.size() == 2 && differing[1] == differing[0] + 1 && x[differing[0]] == y[differing[1]]
                   && x[differing[1]] == y[differing[0]];
        }
        const QStringList& longer = x.size() > y.size() ? x : y;
        const QStringList& shorter = x.size() > y.size() ? y : x;
        for (qsizetype skip = 0; skip < longer.size(); ++skip) {
            bool equal = true;
            for (qsizetype i = 0, j = 0; i < longer.size(); ++i) {
                if (i == skip)
                    continue;
                if (longer[i] != shorter[j++]) {
                    equal = false;
                    break;
                }
            }
            if (equal)
                return true;
        }
        return false;
    });
}

QStringList french_forms(const QString& token)
{
    QStringList forms{token};
    const qsizetype length = cp_length(token);
    if (token.endsWith(u'x') && length > 4)
        forms.append(token.chopped(1));
    if (token.endsWith(u"aux") && length > 5)
        forms.append(token.chopped(3) + QStringLiteral("al"));
    return forms;
}

bool regular_inflection(const QString& left, const QString& right, const QString& language)
{
    if (left == right)
        return true;
    if (language.isEmpty() || language == u"zh" || language == u"ja")
        return false;
    if (language == u"fr") {
        const QStringList a = french_forms(left);
        for (const QString& form : french_forms(right)) {
            if (a.contains(form))
                return true;
        }
    }
    if (language == u"de") {
        const qsizetype a = cp_length(left);
        const qsizetype b = cp_length(right);
        if (a >= 6 && b >= 6) {
            const QString& longer = a >= b ? left : right;
            const QString& shorter = a >= b ? right : left;
            if (longer.startsWith(shorter)) {
                const QString rest = longer.mid(shorter.size());
                if (cp_length(rest) == 1 || rest.startsWith(u's') || rest.startsWith(u"es") || rest.startsWith(u"en"))
                    return true;
            }
        }
    }
    const int minimum = language == u"ru" ? 3 : 4;
    const QSet<QString> x = stem_variants(left, language);
    for (const QString& stem : stem_variants(right, language)) {
        if (cp_length(stem) >= minimum && x.contains(stem))
            return true;
    }
    return false;
}

LruMemo<QSet<QString>>& derivational_memo()
{
    static LruMemo<QSet<QString>> memo(32768);
    return memo;
}

QSet<QString> derivational_stems(const QString& token, const QString& language)
{
    const auto list = derivational_lists().find(language);
    if (list == derivational_lists().end())
        return {token};
    return derivational_memo().get(token + QChar(0x1F) + language, [&] {
        QSet<QString> stems{token};
        const qsizetype length = cp_length(token);
        const int minimum = minimum_root_length(language);
        for (const QString& suffix : *list) {
            if (token.endsWith(suffix) && length - cp_length(suffix) >= minimum)
                stems.insert(token.left(token.size() - suffix.size()));
        }
        return stems;
    });
}

LruMemo<bool>& derivation_memo()
{
    static LruMemo<bool> memo(32768);
    return memo;
}

bool productive_derivation(const QString& left, const QString& right, const QString& language)
{
    if (left == right || !derivational_lists().contains(language) || is_numeric_token(left)
        || is_numeric_token(right))
        return false;
    return derivation_memo().get(memo_key(left, right, language), [&] {
        const QSet<QString> a = derivational_stems(left, language);
        const qsizetype longer = std::max(cp_length(left), cp_length(right));
        const int minimum = minimum_root_length(language);
        for (const QString& root : derivational_stems(right, language)) {
            if (!a.contains(root) || root == left || root == right)
                continue;
            const qsizetype length = cp_length(root);
            if (length >= minimum && double(length) >= 0.55 * double(longer))
                return true;
        }
        return false;
    });
}

LruMemo<int>& affinity_memo()
{
    static LruMemo<int> memo(32768);
    return memo;
}

int token_affinity(const QString& component, const QString& token, const QString& language)
{
    if (component == token)
        return 2;
    if (is_numeric_token(component) || is_numeric_token(token))
        return 0;
    const qsizetype a = cp_length(component);
    const qsizetype b = cp_length(token);
    // Every rule below needs a shared start of at least three characters (stems and prefixes), a
    // containment of long words, or near-equal lengths (one edit); anything else is 0 without the
    // memo's lock.
    const bool containment_possible = a >= 5 && b >= 5;
    const bool edit_possible = std::min(a, b) >= 4 && std::abs(a - b) <= 1;
    if (!containment_possible && !edit_possible && (a < 3 || b < 3 || component.left(1) != token.left(1)))
        return 0;
    return affinity_memo().get(memo_key(component, token, language), [&] {
        if (containment_possible && (component.contains(token) || token.contains(component)))
            return 1;
        const QSet<QString> stems = stem_variants(component, language);
        for (const QString& stem : stem_variants(token, language)) {
            if (stems.contains(stem))
                return 1;
        }
        const qsizetype prefix = common_prefix(component, token);
        if (prefix >= 4 && double(prefix) >= 0.72 * double(std::min(a, b)))
            return 1;
        return single_edit_neighbor(component, token) ? 1 : 0;
    });
}

// ---- Query components ------------------------------------------------------------------------------

void append_unique(QStringList& list, const QString& value)
{
    if (!list.contains(value))
        list.append(value);
}

bool is_segment_separator(char32_t c)
{
    switch (c) {
    case u',': case u';': case u':': case 0xFF0C: case 0x3001: case 0xFF1B: case 0xFF1A: case u'/':
        return true;
    default:
        return is_space(c);
    }
}

QStringList explicit_cjk_segments(const u32& normalized)
{
    QStringList segments;
    u32 piece;
    auto flush = [&] {
        const QString c = compact(qs(piece));
        if (!c.isEmpty())
            append_unique(segments, c);
        piece.clear();
    };
    for (const char32_t c : normalized) {
        if (is_segment_separator(c))
            flush();
        else
            piece.push_back(c);
    }
    flush();
    return segments;
}

QStringList split_compact(const u32& normalized, char32_t at)
{
    QStringList pieces;
    u32 piece;
    for (const char32_t c : normalized + u32(1, at)) {
        if (c == at) {
            const QString p = compact(qs(piece));
            if (!p.isEmpty())
                pieces.append(p);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    return pieces;
}

bool long_enough_pieces(const QStringList& pieces)
{
    if (pieces.size() < 2)
        return false;
    return std::all_of(pieces.begin(), pieces.end(), [](const QString& p) { return cp_length(p) >= 2; });
}

const QRegularExpression& identifier_pattern()
{
    static const QRegularExpression re(
        QStringLiteral(R"((?<![\p{L}\p{N}_])(?:[A-Za-z\x{0391}-\x{03A9}\x{03B1}-\x{03C9}]+)"
                       R"((?:[\x{002D}\x{2010}-\x{2014}][A-Za-z\x{0391}-\x{03A9}\x{03B1}-\x{03C9}0-9]+)*)"
                       R"(|[0-9]+(?:[\x{002D}\x{2010}-\x{2014}][A-Za-z\x{0391}-\x{03A9}\x{03B1}-\x{03C9}]+)+)"
                       R"((?![\p{L}\p{N}_])))"),
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QStringList cjk_components(const QString& value, const QString& language)
{
    const u32 normalized = nfkc(value);
    const QStringList segments = explicit_cjk_segments(normalized);
    if (segments.size() >= 2)
        return segments;
    if (language == u"zh" && normalized.find(U'的') != u32::npos) {
        const QStringList pieces = split_compact(normalized, U'的');
        if (long_enough_pieces(pieces))
            return pieces;
    }
    if (language == u"ja" && normalized.find(U'の') != u32::npos) {
        const QStringList pieces = split_compact(normalized, U'の');
        if (pieces.size() >= 2)
            return pieces;
    }
    const QString normalized_text = qs(normalized);
    QStringList identifiers;
    auto matches = identifier_pattern().globalMatch(normalized_text);
    while (matches.hasNext()) {
        const QString c = compact(matches.next().captured(0));
        if (!c.isEmpty())
            append_unique(identifiers, c);
    }
    if (!identifiers.isEmpty() && holds_cjk(normalized)) {
        u32 han;
        for (const char32_t c : normalized) {
            if (directness_is_cjk(c))
                han.push_back(c);
        }
        identifiers.append(qs(han));
        return identifiers;
    }
    const QString whole = compact(normalized_text);
    return whole.isEmpty() ? QStringList{} : QStringList{whole};
}

QStringList meaningful_from_tokens(const QStringList& tokens, const QString& language)
{
    const QSet<QString>& stopwords = stopwords_of(language);
    QStringList out;
    for (const QString& token : tokens) {
        if (stopwords.contains(token))
            continue;
        if (cp_length(token) == 1 && !is_decimal(token.at(0).unicode()))
            continue;
        append_unique(out, token);
    }
    return out;
}

// ---- Directness ------------------------------------------------------------------------------------

bool gap_is_phrase_joint(const u32& text, qsizetype from, qsizetype to)
{
    int dashes = 0;
    for (qsizetype i = from; i < to; ++i) {
        const char32_t c = text[size_t(i)];
        if (is_dash(c)) {
            if (++dashes > 1)
                return false;
        } else if (!is_space(c)) {
            return false;
        }
    }
    return true;
}

bool exact_phrase(const QStringList& query_tokens, const Tokens& passage)
{
    const qsizetype q = query_tokens.size();
    const qsizetype n = qsizetype(passage.words.size());
    if (q == 0)
        return false;
    for (qsizetype start = 0; start + q <= n; ++start) {
        bool match = true;
        for (qsizetype k = 0; k < q && match; ++k) {
            const Word& w = passage.words[size_t(start + k)];
            if (w.token != query_tokens[k])
                match = false;
            else if (k > 0 && !gap_is_phrase_joint(passage.text, passage.words[size_t(start + k - 1)].end, w.start))
                match = false;
        }
        if (match)
            return true;
    }
    return false;
}

bool is_quote(char32_t c)
{
    switch (c) {
    case 0x22: case 0x27: case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0xAB: case 0xBB: case 0x2018:
    case 0x2019:
        return true;
    default:
        return false;
    }
}

bool breaks_proximity(char32_t c)
{
    switch (c) {
    case u'.': case u'!': case u'?': case u';': case u':': case u'\n': case u'\r':
        return true;
    default:
        return is_quote(c);
    }
}

bool breaks_ordinal(char32_t c)
{
    switch (c) {
    case 0xFF1A: case 0x3002: case 0xFF01: case 0xFF1F: case 0xFF1B: case 0x300C: case 0x300D: case 0x300E:
    case 0x300F:
        return true;
    default:
        return breaks_proximity(c);
    }
}

bool range_holds(const u32& text, qsizetype from, qsizetype to, bool (*predicate)(char32_t))
{
    for (qsizetype i = from; i < to; ++i) {
        if (predicate(text[size_t(i)]))
            return true;
    }
    return false;
}

bool period_then_space(const u32& text, qsizetype from, qsizetype to)
{
    if (from >= to || text[size_t(from)] != u'.')
        return false;
    for (qsizetype i = from + 1; i < to; ++i) {
        if (!is_space(text[size_t(i)]))
            return false;
    }
    return true;
}

using Matrix = std::vector<std::vector<int>>;

bool ordinal_safe(const std::vector<qsizetype>& chain, const std::vector<qsizetype>& order,
                  const QStringList& components, const Tokens& passage)
{
    if (chain.size() < 2)
        return false;
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        const Word& left = passage.words[size_t(chain[k])];
        const Word& right = passage.words[size_t(chain[k + 1])];
        const bool numeric = is_numeric_token(left.token) && is_numeric_token(components[order[k]]);
        if (numeric && period_then_space(passage.text, left.end, right.start))
            continue;
        if (range_holds(passage.text, left.end, right.start, breaks_ordinal))
            return false;
    }
    return true;
}

bool near_sequence(const Matrix& affinity, const QStringList& components, const Tokens& passage,
                   const QString& language)
{
    if (affinity.empty() || affinity.front().empty())
        return false;
    const qsizetype count = qsizetype(affinity.size());
    const qsizetype positions = qsizetype(affinity.front().size());
    const qsizetype maximum_span = count + 3;
    std::vector<std::vector<qsizetype>> orders;
    std::vector<qsizetype> forward(static_cast<size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        forward[size_t(i)] = i;
    orders.push_back(forward);
    if (count == 2)
        orders.push_back({1, 0});
    for (const auto& order : orders) {
        for (qsizetype start = 0; start < positions; ++start) {
            if (affinity[size_t(order[0])][size_t(start)] == 0)
                continue;
            std::vector<qsizetype> chain{start};
            for (size_t k = 1; k < order.size(); ++k) {
                qsizetype next = chain.back() + 1;
                while (next < positions && affinity[size_t(order[k])][size_t(next)] == 0)
                    ++next;
                if (next >= positions)
                    break;
                chain.push_back(next);
            }
            if (chain.size() != order.size())
                continue;
            if (chain.back() - chain.front() + 1 > maximum_span)
                continue;
            const bool safe = !range_holds(passage.text, passage.words[size_t(chain.front())].end,
                                           passage.words[size_t(chain.back())].start, breaks_proximity);
            if (!safe && !ordinal_safe(chain, order, components, passage))
                continue;
            bool strong = false;
            bool all_inflections = true;
            for (size_t k = 0; k < chain.size(); ++k) {
                if (affinity[size_t(order[k])][size_t(chain[k])] == 2)
                    strong = true;
                if (!regular_inflection(components[order[k]], passage.words[size_t(chain[k])].token, language))
                    all_inflections = false;
            }
            if (strong || all_inflections)
                return true;
        }
    }
    return false;
}

std::vector<qsizetype> maximum_assignment(const Matrix& affinity)
{
    const size_t count = affinity.size();
    const size_t positions = count ? affinity.front().size() : 0;
    std::vector<std::vector<qsizetype>> candidates(count);
    for (size_t c = 0; c < count; ++c) {
        for (size_t p = 0; p < positions; ++p) {
            if (affinity[c][p] > 0)
                candidates[c].push_back(qsizetype(p));
        }
        std::stable_sort(candidates[c].begin(), candidates[c].end(), [&](qsizetype a, qsizetype b) {
            return affinity[c][size_t(a)] > affinity[c][size_t(b)];
        });
    }
    std::vector<qsizetype> owner(positions, -1);
    std::vector<qsizetype> placed(count, -1);
    std::vector<char> visited;
    std::function<bool(size_t)> attempt = [&](size_t c) {
        for (const qsizetype p : candidates[c]) {
            if (visited[size_t(p)])
                continue;
            visited[size_t(p)] = 1;
            if (owner[size_t(p)] < 0 || attempt(size_t(owner[size_t(p)]))) {
                owner[size_t(p)] = qsizetype(c);
                placed[c] = p;
                return true;
            }
        }
        return false;
    };
    for (size_t c = 0; c < count; ++c) {
        visited.assign(positions, 0);
        attempt(c);
    }
    return placed;
}

double directness_score(double coverage, bool exact, bool near, int morphological)
{
    const std::array<double, 4> terms{0.65 * coverage, exact ? 0.2 : 0.0, near && !exact ? 0.1 : 0.0,
                                      std::min(0.02 * morphological, 0.05)};
    return std::min(1.0, text::fsum(std::span<const double>(terms)));
}

bool cjk_gap_breaks(char32_t c)
{
    return breaks_ordinal(c);
}

std::pair<bool, bool> cjk_sequence_evidence(const QStringList& components, const QString& passage)
{
    const u32 folded = cps(fold(text::normalize(passage, text::NormalForm::NFKC)));
    std::vector<std::vector<qsizetype>> orders;
    std::vector<qsizetype> forward;
    for (qsizetype i = 0; i < components.size(); ++i)
        forward.push_back(i);
    orders.push_back(forward);
    if (components.size() == 2)
        orders.push_back({1, 0});
    bool exact = false;
    bool near = false;
    for (const auto& order : orders) {
        size_t cursor = 0;
        std::vector<std::pair<size_t, size_t>> found;
        bool complete = true;
        for (const qsizetype index : order) {
            const u32 needle = cps(fold(components[index]));
            const size_t at = needle.empty() ? u32::npos : folded.find(needle, cursor);
            if (at == u32::npos) {
                complete = false;
                break;
            }
            found.emplace_back(at, at + needle.size());
            cursor = at + needle.size();
        }
        if (!complete)
            continue;
        bool broken = false;
        int counted = 0;
        for (size_t k = 0; k + 1 < found.size() && !broken; ++k) {
            for (size_t i = found[k].second; i < found[k + 1].first; ++i) {
                const char32_t c = folded[i];
                if (cjk_gap_breaks(c)) {
                    broken = true;
                    break;
                }
                if (is_word_char(c) && c != U'の' && c != U'的')
                    ++counted;
            }
        }
        if (broken)
            continue;
        if (counted <= 4)
            near = true;
        if (counted == 0)
            exact = true;
    }
    return {exact, near};
}

// Every component must be found, and a two-word query also needs its words together.
void set_component_outcome(DirectnessEvidence& e, const QStringList& components)
{
    const bool complete = e.matched_components.size() == components.size();
    e.passes = complete && (components.size() != 2 || e.exact_phrase || e.near_phrase);
    e.reason = !e.passes ? QStringLiteral("missing_query_component")
               : e.exact_phrase ? QStringLiteral("exact_phrase")
               : e.near_phrase  ? QStringLiteral("near_phrase")
                                : QStringLiteral("component_complete");
}

DirectnessEvidence assess_cjk(const QString& query, const QString& passage, const QStringList& components)
{
    DirectnessEvidence e;
    e.query_components = components;
    const QString compact_passage = compact(passage);
    for (const QString& c : components) {
        if (compact_passage.contains(c))
            e.matched_components.append(c);
    }
    e.coverage = components.isEmpty() ? 0.0 : double(e.matched_components.size()) / double(components.size());
    if (e.matched_components.isEmpty()) {
        e.reason = QStringLiteral("semantic_only_deferred");
        e.score = directness_score(0.0, false, false, 0);
        return e;
    }
    if (components.size() == 1) {
        const QString compact_query = compact(query);
        e.exact_phrase = e.near_phrase = !compact_query.isEmpty() && compact_passage.contains(compact_query);
    } else {
        const auto [exact, near] = cjk_sequence_evidence(components, passage);
        e.exact_phrase = exact;
        e.near_phrase = near || exact;
    }
    e.enforced = true;
    set_component_outcome(e, components);
    e.score = directness_score(e.coverage, e.exact_phrase, e.near_phrase, 0);
    return e;
}

} // namespace

// ---- Public ----------------------------------------------------------------------------------------

QString to_string(ComponentMatchKind kind)
{
    switch (kind) {
    case ComponentMatchKind::NONE: return QStringLiteral("none");
    case ComponentMatchKind::ORTHOGRAPHIC: return QStringLiteral("orthographic");
    case ComponentMatchKind::DERIVATION: return QStringLiteral("derivation");
    case ComponentMatchKind::INFLECTION: return QStringLiteral("inflection");
    case ComponentMatchKind::EXACT: return QStringLiteral("exact");
    case ComponentMatchKind::NUMBER: return QStringLiteral("number");
    case ComponentMatchKind::IDENTIFIER: return QStringLiteral("identifier");
    }
    return QStringLiteral("none");
}

QString _normalize_language(const QString& language)
{
    QString s = text::casefold(text::strip(language));
    s.replace(u'_', u'-');
    s = s.section(u'-', 0, 0);
    return SEMANTIC_DIRECTNESS_LANGUAGES.contains(s) ? s : QString();
}

QString _fold(const QString& value)
{
    return fold(value);
}

std::size_t _fold_memo_entries()
{
    return fold_memo().size();
}

QString _script_family(const QString& value)
{
    return script_family(cps(value));
}

bool _holds_cjk(const QString& value)
{
    return holds_cjk(cps(value));
}

QStringList _word_tokens(const QString& value)
{
    return tokens_of(tokenize(value));
}

std::optional<int> _roman_value(const QString& numeral)
{
    return roman_value(cps(numeral));
}

QStringList _cjk_components(const QString& value, const QString& language)
{
    return cjk_components(value, _normalize_language(language));
}

QStringList _stopwords(const QString& language)
{
    QStringList out = stopwords_of(_normalize_language(language)).values();
    out.sort();
    return out;
}

int _stopword_union_size()
{
    return int(stopwords_of(QString()).size());
}

QStringList _derivational_suffixes(const QString& language)
{
    return derivational_lists().value(_normalize_language(language));
}

int _token_affinity(const QString& component, const QString& token, const QString& language)
{
    return token_affinity(component, token, _normalize_language(language));
}

QStringList _stem_variants(const QString& token, const QString& language)
{
    QStringList out = stem_variants(token, _normalize_language(language)).values();
    out.sort();
    return out;
}

bool _is_regular_inflection(const QString& left, const QString& right, const QString& language)
{
    return regular_inflection(left, right, _normalize_language(language));
}

bool _is_productive_derivation(const QString& left, const QString& right, const QString& language)
{
    return productive_derivation(left, right, _normalize_language(language));
}

bool _is_single_edit_neighbor(const QString& left, const QString& right)
{
    return single_edit_neighbor(left, right);
}

QStringList _graphemes(const QString& value)
{
    return graphemes(value);
}

bool _contains_exact_query_phrase(const QString& query, const QString& passage)
{
    return exact_phrase(_word_tokens(query), tokenize(passage));
}

QStringList meaningful_query_components(const QString& value, const QString& language)
{
    // Admission asks about its one query for every candidate row: each thread keeps the answers
    // for its last few queries and languages.
    struct Remembered {
        QString value;
        QString language;
        QStringList components;
    };
    thread_local std::array<std::optional<Remembered>, 8> remembered;
    thread_local std::size_t next = 0;
    for (const std::optional<Remembered>& entry : remembered) {
        if (entry && entry->value == value && entry->language == language)
            return entry->components;
    }
    const QString code = _normalize_language(language);
    QStringList components =
        holds_cjk(cps(value)) ? cjk_components(value, code) : meaningful_from_tokens(_word_tokens(value), code);
    remembered[next] = Remembered{value, language, components};
    next = (next + 1) % remembered.size();
    return components;
}

bool query_components_are_explicit(const QString& value, const QString& language)
{
    const QString code = _normalize_language(language);
    if ((code != u"ja" && code != u"zh") || !holds_cjk(cps(value)))
        return true;
    const u32 normalized = nfkc(value);
    if (explicit_cjk_segments(normalized).size() >= 2)
        return true;
    if (code == u"zh" && normalized.find(U'的') != u32::npos)
        return long_enough_pieces(split_compact(normalized, U'的'));
    return false;
}

bool query_needs_open_set_calibration(const QString& value, const QString& language)
{
    const QString code = _normalize_language(language);
    if (meaningful_query_components(value, code).size() >= 2)
        return true;
    if (code != u"ja" && code != u"zh")
        return false;
    const u32 normalized = nfkc(value);
    return std::count_if(normalized.begin(), normalized.end(), directness_is_cjk) >= 4;
}

namespace {

// What the directness test needs of its query. A search asks about one query for every candidate
// passage, in the query's language or in each passage's, so each thread keeps the facts of its
// last few queries and languages.
struct QueryFacts {
    QString query;
    QString language;
    QString code;
    QStringList components;
    bool cjk = false;
    QString script;
    QStringList words;
    bool numeric = false;
};

constexpr std::size_t REMEMBERED_QUERIES = 8;

QueryFacts query_facts(const QString& query, const QString& language)
{
    thread_local std::array<std::optional<QueryFacts>, REMEMBERED_QUERIES> remembered;
    thread_local std::size_t next = 0;
    for (const std::optional<QueryFacts>& facts : remembered) {
        // A copy: the strings are shared, and a later query on this thread cannot change it.
        if (facts && facts->query == query && facts->language == language)
            return *facts;
    }
    QueryFacts facts;
    facts.query = query;
    facts.language = language;
    facts.code = _normalize_language(language);
    facts.components = meaningful_query_components(query, facts.code);
    const u32 points = cps(query);
    facts.cjk = holds_cjk(points);
    facts.script = script_family(points);
    facts.words = _word_tokens(query);
    facts.numeric = std::any_of(facts.components.begin(), facts.components.end(), is_numeric_token);
    remembered[next] = facts;
    next = (next + 1) % REMEMBERED_QUERIES;
    return facts;
}

// The affinities of one passage token to each component of the thread's latest query. A search
// compares one query with thousands of passages that share most of their words, so each distinct
// word is judged once per query rather than once per passage, without the shared memo's lock and
// key per component. The returned reference lasts until the next call on the thread.
const std::vector<int>& component_affinities(const QStringList& components, const QString& query_code,
                                             const QString& token)
{
    constexpr qsizetype MAXIMUM_REMEMBERED_TOKENS = 32768;
    struct Remembered {
        QStringList components;
        QString query_code;
        QHash<QString, std::vector<int>> affinities;
    };
    thread_local Remembered remembered;
    if (remembered.components != components || remembered.query_code != query_code) {
        remembered.components = components;
        remembered.query_code = query_code;
        remembered.affinities.clear();
    }
    if (const auto found = remembered.affinities.constFind(token); found != remembered.affinities.cend())
        return *found;
    if (remembered.affinities.size() >= MAXIMUM_REMEMBERED_TOKENS)
        remembered.affinities.clear();
    std::vector<int> row(std::size_t(components.size()));
    for (qsizetype c = 0; c < components.size(); ++c)
        row[std::size_t(c)] = token_affinity(components[c], token, query_code);
    return *remembered.affinities.insert(token, std::move(row));
}

// The passages of a search share a handful of declared languages.
QString passage_language_code(const QString& language)
{
    thread_local std::array<std::optional<std::pair<QString, QString>>, REMEMBERED_QUERIES> remembered;
    thread_local std::size_t next = 0;
    for (const auto& entry : remembered) {
        if (entry && entry->first == language)
            return entry->second;
    }
    const QString code = _normalize_language(language);
    remembered[next] = std::make_pair(language, code);
    next = (next + 1) % REMEMBERED_QUERIES;
    return code;
}

} // namespace

namespace {

bool single_component(const QueryFacts& facts)
{
    return facts.components.size() < 2 && (!facts.cjk || facts.components.isEmpty());
}

bool across_languages(const QueryFacts& facts, const QString& passage_code)
{
    return !facts.code.isEmpty() && !passage_code.isEmpty() && facts.code != passage_code;
}

} // namespace

bool directness_can_match_words(const QString& query, const QString& query_language, const QString& passage_language)
{
    const QueryFacts facts = query_facts(query, query_language);
    if (single_component(facts))
        return false;
    return facts.numeric || !across_languages(facts, passage_language_code(passage_language));
}

DirectnessEvidence assess_directness(const QString& query, const QString& passage, const QString& query_language,
                                     const QString& passage_language)
{
    const QueryFacts facts = query_facts(query, query_language);
    const QString& query_code = facts.code;
    const QString passage_code = passage_language_code(passage_language);
    const QStringList& components = facts.components;

    DirectnessEvidence e;
    e.query_components = components;
    if (single_component(facts)) {
        e.reason = QStringLiteral("single_component");
        e.score = directness_score(0.0, false, false, 0);
        return e;
    }
    if (across_languages(facts, passage_code)) {
        // Only numbers are compared across languages: a query without one never needs the
        // passage's words, and most passages of a multilingual project end here.
        if (facts.numeric) {
            const QStringList passage_tokens = _word_tokens(passage);
            for (const QString& c : components) {
                if (is_numeric_token(c) && passage_tokens.contains(c))
                    e.matched_components.append(c);
            }
        }
        e.reason = QStringLiteral("cross_language_deferred");
        e.coverage = double(e.matched_components.size()) / double(components.size());
        e.numeric_matches = int(e.matched_components.size());
        TokenMatchEvidence tokens;
        tokens.numeric = e.numeric_matches;
        tokens.component_coverage = e.coverage;
        e.token_evidence = tokens;
        e.score = directness_score(e.coverage, false, false, 0);
        return e;
    }
    if (std::any_of(components.begin(), components.end(), [](const QString& c) { return holds_cjk(cps(c)); }))
        return assess_cjk(query, passage, components);

    const Tokens tokens = tokenize(passage);
    // Passages repeat their words; each distinct token is compared once.
    QHash<QString, int> distinct;
    std::vector<int> token_index(tokens.words.size());
    for (size_t p = 0; p < tokens.words.size(); ++p) {
        auto it = distinct.constFind(tokens.words[p].token);
        if (it == distinct.cend())
            it = distinct.insert(tokens.words[p].token, int(distinct.size()));
        token_index[p] = *it;
    }
    Matrix affinity(size_t(components.size()), std::vector<int>(tokens.words.size(), 0));
    const size_t width = size_t(components.size());
    std::vector<int> columns(size_t(distinct.size()) * width);
    for (auto it = distinct.cbegin(); it != distinct.cend(); ++it) {
        const std::vector<int>& column = component_affinities(components, query_code, it.key());
        std::copy(column.begin(), column.end(), columns.begin() + std::ptrdiff_t(size_t(it.value()) * width));
    }
    for (size_t c = 0; c < width; ++c) {
        for (size_t p = 0; p < tokens.words.size(); ++p)
            affinity[c][p] = columns[size_t(token_index[p]) * width + c];
    }
    const std::vector<qsizetype> placed = maximum_assignment(affinity);
    for (qsizetype c = 0; c < components.size(); ++c) {
        if (placed[size_t(c)] >= 0)
            e.matched_components.append(components[c]);
    }
    e.coverage = double(e.matched_components.size()) / double(components.size());

    const bool same_language = !query_code.isEmpty() && query_code == passage_code;
    const bool enforced = !e.matched_components.isEmpty()
                          && (same_language || facts.script == script_family(tokens.text));
    if (!enforced) {
        e.reason = QStringLiteral("semantic_only_deferred");
        e.score = directness_score(e.coverage, false, false, 0);
        return e;
    }
    e.enforced = true;
    e.exact_phrase = exact_phrase(facts.words, tokens);
    e.near_phrase = e.exact_phrase || near_sequence(affinity, components, tokens, query_code);

    TokenMatchEvidence counts;
    for (qsizetype c = 0; c < components.size(); ++c) {
        if (placed[size_t(c)] < 0)
            continue;
        const QString& component = components[c];
        const QString& token = tokens.words[size_t(placed[size_t(c)])].token;
        if (is_numeric_token(component)) {
            if (component == token)
                ++counts.numeric;
            continue;
        }
        if (component == token)
            ++counts.exact;
        if (component == token || regular_inflection(component, token, query_code))
            ++counts.inflection;
        if (single_edit_neighbor(component, token))
            ++counts.orthographic;
    }
    set_component_outcome(e, components);
    e.morphological_matches = counts.inflection;
    e.orthographic_matches = counts.orthographic;
    e.numeric_matches = counts.numeric;
    counts.component_coverage = e.coverage;
    counts.relationship = e.passes;
    e.token_evidence = counts;
    e.score = directness_score(e.coverage, e.exact_phrase, e.near_phrase, e.morphological_matches);
    return e;
}

bool has_sufficient_directness(const QString& query, const QString& passage, const QString& query_language,
                               const QString& passage_language)
{
    return assess_directness(query, passage, query_language, passage_language).passes;
}

ComponentMatchEvidence assess_component_match(const QString& identity, const QString& surface, const QString& kind,
                                              const QString& passage, const QString& language)
{
    ComponentMatchEvidence e;
    e.identity = fold(identity);
    e.surface = surface;
    const QString code = _normalize_language(language);
    if (e.identity.isEmpty() || surface.isEmpty() || passage.isEmpty())
        return e;
    if (kind == u"number" || e.identity.startsWith(u"num:")) {
        for (const QString& token : _word_tokens(passage)) {
            if (token == e.identity) {
                e.kind = ComponentMatchKind::NUMBER;
                e.matched_surface = token;
                e.coverage = 1.0;
                break;
            }
        }
        return e;
    }
    if (kind == u"identifier") {
        const QString reduced_surface = compact(surface);
        if (holds_compact_words(passage, reduced_surface)) {
            e.kind = ComponentMatchKind::IDENTIFIER;
            e.matched_surface = reduced_surface;
            e.coverage = 1.0;
        }
        return e;
    }
    QStringList cleaned;
    // Duplicates stay: each word of the term needs its own passage evidence.
    {
        const QSet<QString>& stopwords = stopwords_of(code);
        for (const QString& token : _word_tokens(surface)) {
            if (stopwords.contains(token) || (cp_length(token) == 1 && !is_decimal(token.at(0).unicode())))
                continue;
            cleaned.append(token);
        }
    }
    const QStringList passage_tokens = _word_tokens(passage);
    if (cleaned.isEmpty() || passage_tokens.isEmpty())
        return e;
    std::vector<char> used(size_t(passage_tokens.size()), 0);
    ComponentMatchKind weakest = ComponentMatchKind::IDENTIFIER;
    QStringList matched;
    for (qsizetype t = 0; t < cleaned.size(); ++t) {
        const QString& token = cleaned[t];
        ComponentMatchKind best = ComponentMatchKind::NONE;
        qsizetype best_position = -1;
        for (qsizetype p = 0; p < passage_tokens.size(); ++p) {
            if (used[size_t(p)])
                continue;
            const QString& candidate = passage_tokens[p];
            ComponentMatchKind relation = ComponentMatchKind::NONE;
            if (candidate == token)
                relation = ComponentMatchKind::EXACT;
            else if (regular_inflection(token, candidate, code))
                relation = ComponentMatchKind::INFLECTION;
            else if (productive_derivation(token, candidate, code))
                relation = ComponentMatchKind::DERIVATION;
            else if (single_edit_neighbor(token, candidate))
                relation = ComponentMatchKind::ORTHOGRAPHIC;
            if (relation > best) {
                best = relation;
                best_position = p;
                if (best == ComponentMatchKind::EXACT)
                    break;
            }
        }
        if (best == ComponentMatchKind::NONE) {
            e.coverage = double(t) / double(cleaned.size());
            return e;
        }
        used[size_t(best_position)] = 1;
        matched.append(passage_tokens[best_position]);
        weakest = std::min(weakest, best);
    }
    e.kind = weakest;
    e.matched_surface = matched.join(u' ');
    e.coverage = 1.0;
    return e;
}

} // namespace velmoran
