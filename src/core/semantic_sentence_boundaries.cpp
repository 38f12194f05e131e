#include "core/semantic_sentence_boundaries.h"

#include "util/text.h"

#include <QHash>
#include <QMutex>
#include <QSet>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <list>
#include <string>
#include <string_view>

namespace velmoran {

namespace {

using Text = std::u32string;

// A text read by code point: its code points, or the UTF-16 units of a text without surrogates,
// where each unit is one, so that the usual text needs no conversion.
template <typename Unit>
struct CodePoints {
    const Unit* data = nullptr;
    qsizetype count = 0;

    char32_t operator[](size_t k) const { return char32_t(data[k]); }
    size_t size() const { return size_t(count); }
    QString piece(qsizetype from, qsizetype length) const
    {
        if constexpr (sizeof(Unit) == sizeof(char16_t))
            return QString(reinterpret_cast<const QChar*>(data + from), length);
        else
            return text::from_code_points(std::u32string_view(data + from, size_t(length)));
    }
};

bool is_terminator(char32_t c)
{
    switch (c) {
    case U'.': case U'!': case U'?': case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF0E':
        return true;
    default:
        return false;
    }
}

bool is_ideographic_terminator(char32_t c)
{
    return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_closer(char32_t c)
{
    switch (c) {
    case U'"': case U'\'': case U'\u201D': case U'\u2019': case U'\u00BB': case U'\uFF09': case U')':
    case U']': case U'}': case U'\u300D': case U'\u300F': case U'\u3011':
        return true;
    default:
        return false;
    }
}

bool is_period_like(char32_t c)
{
    return c == U'.' || c == U'\uFF0E';
}

bool is_letter(char32_t c)
{
    return u_isalpha(UChar32(c));
}

bool is_digit(char32_t c)
{
    return u_isdigit(UChar32(c));
}

bool is_lower(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
}

bool is_word_char(char32_t c)
{
    return is_letter(c) || is_digit(c) || c == U'_';
}

bool is_space(char32_t c)
{
    return text::is_space(c);
}

const QSet<QString>& abbreviations()
{
    static const QSet<QString> set = {
        QStringLiteral("mr"), QStringLiteral("mrs"), QStringLiteral("ms"), QStringLiteral("dr"),
        QStringLiteral("prof"), QStringLiteral("sr"), QStringLiteral("jr"), QStringLiteral("st"),
        QStringLiteral("fig"), QStringLiteral("no"), QStringLiteral("vol"), QStringLiteral("ed"),
        QStringLiteral("eds"), QStringLiteral("p"), QStringLiteral("pp"), QStringLiteral("approx"),
        QStringLiteral("eg"), QStringLiteral("ie"), QStringLiteral("doc"), QStringLiteral("yrd"),
        QStringLiteral("sn"), QStringLiteral("orn"), QStringLiteral("bkz"), QStringLiteral("cev"),
        QStringLiteral("sy"), QStringLiteral("s"), QStringLiteral("ss"), QStringLiteral("yakl"),
        QStringLiteral("sra"), QStringLiteral("srta"), QStringLiteral("dra"), QStringLiteral("num"),
        QStringLiteral("pag"), QStringLiteral("aprox"), QStringLiteral("bzw"), QStringLiteral("abb"),
        QStringLiteral("ca"), QStringLiteral("mme"), QStringLiteral("mlle"), QStringLiteral("env"),
        QStringLiteral("г-н"), QStringLiteral("г-жа"), QStringLiteral("проф"), QStringLiteral("акад"),
        QStringLiteral("рис"), QStringLiteral("стр"), QStringLiteral("ок"),
    };
    return set;
}

int roman_symbol(char32_t c)
{
    switch (c) {
    case U'I': return 1;
    case U'V': return 5;
    case U'X': return 10;
    case U'L': return 50;
    case U'C': return 100;
    case U'D': return 500;
    case U'M': return 1000;
    default: return 0;
    }
}

// Case folding never shortens a word, so a word longer than the longest abbreviation is none of them.
qsizetype longest_abbreviation()
{
    static const qsizetype longest = [] {
        qsizetype most = 0;
        for (const QString& word : abbreviations())
            most = std::max(most, text::length(word));
        return most;
    }();
    return longest;
}

// Look-behind windows span the period and up to 48 characters before it.
constexpr qsizetype WINDOW = 49;

// "2.3." or "4.1.2." at the end of the window: white space or the window's start, digits, one or
// more groups of a dot and digits, and the period at `i`.
template <typename S>
bool ends_with_section_number(const S& s, qsizetype i)
{
    const qsizetype lo = std::max<qsizetype>(0, i - (WINDOW - 1));
    qsizetype pos = i - 1;
    int groups = 0;
    while (true) {
        const qsizetype digits_end = pos;
        while (pos >= lo && is_digit(s[size_t(pos)]))
            --pos;
        if (pos == digits_end)
            return false;  // no digits where some are needed
        if (pos >= lo && s[size_t(pos)] == U'.') {
            ++groups;
            --pos;
            continue;
        }
        // The first run of digits is reached: it must stand at the window's start or after white space.
        return groups >= 1 && (pos < lo || is_space(s[size_t(pos)]));
    }
}

// Two or more initials ("U.S.", "e.g.") at the end of the window: each a single letter at a word
// start followed by a period; the last period is the one at `i`.
template <typename S>
bool ends_with_initials(const S& s, qsizetype i)
{
    const qsizetype lo = std::max<qsizetype>(0, i - (WINDOW - 1));
    qsizetype dot = i;
    int count = 0;
    while (dot - 1 >= lo && is_letter(s[size_t(dot - 1)])
           && (dot - 2 < lo || !is_word_char(s[size_t(dot - 2)]))) {
        ++count;
        if (dot - 2 >= lo && s[size_t(dot - 2)] == U'.')
            dot -= 2;
        else
            break;
    }
    return count >= 2;
}

template <typename S>
bool period_is_terminal(const S& s, qsizetype i)
{
    const qsizetype n = qsizetype(s.size());
    const char32_t previous = i > 0 ? s[size_t(i - 1)] : 0;
    const char32_t following = i + 1 < n ? s[size_t(i + 1)] : 0;
    if (following == U'.')
        return false;
    if (previous == U'.')
        return true;
    if (previous && following && is_digit(previous) && is_digit(following))
        return false;
    if (following && (is_letter(following) || is_digit(following)))
        return false;
    if (ends_with_section_number(s, i))
        return false;
    if (ends_with_initials(s, i))
        return false;

    qsizetype word_start = i;
    while (word_start > 0 && is_letter(s[size_t(word_start - 1)]))
        --word_start;
    qsizetype cursor = i + 1;
    while (cursor < n && is_closer(s[size_t(cursor)]))
        ++cursor;
    while (cursor < n && is_space(s[size_t(cursor)]))
        ++cursor;
    if (cursor >= n)
        return true;

    const qsizetype word_length = i - word_start;
    if (word_length <= longest_abbreviation() && abbreviations().contains(text::casefold(s.piece(word_start, word_length))))
        return false;
    if (word_length == 1)
        return false;
    // Only a word of numeral symbols before a letter can protect the period; the memo is asked
    // for nothing else.
    if (word_length == 0 || !is_letter(s[size_t(cursor)]))
        return true;
    for (qsizetype k = word_start; k < i; ++k)
        if (roman_symbol(s[size_t(k)]) == 0)
            return true;
    int value = 0;
    return !(_is_canonical_roman(s.piece(word_start, word_length), &value) && value <= 399);
}

template <typename S>
bool has_non_space(const S& s, qsizetype from, qsizetype to)
{
    for (qsizetype k = from; k < to; ++k)
        if (!is_space(s[size_t(k)]))
            return true;
    return false;
}

// The standard subtractive form: M{0,3}(CM|CD|D?C{0,3})(XC|XL|L?X{0,3})(IX|IV|V?I{0,3}).
bool matches_subtractive_form(const QString& w)
{
    qsizetype p = 0;
    const qsizetype n = w.size();
    auto run = [&](QChar c, int max) {
        int k = 0;
        while (p < n && w[p] == c && k < max) {
            ++p;
            ++k;
        }
    };
    auto place = [&](QChar one, QChar five, QChar ten) {
        if (p + 1 < n && w[p] == one && (w[p + 1] == ten || w[p + 1] == five)) {
            p += 2;
            return;
        }
        if (p < n && w[p] == five)
            ++p;
        run(one, 3);
    };
    run(u'M', 3);
    place(u'C', u'D', u'M');
    place(u'X', u'L', u'C');
    place(u'I', u'V', u'X');
    return p == n;
}

QString greedy_numeral(int value)
{
    static const std::array<std::pair<int, const char*>, 13> table = {{
        {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
        {40, "XL"}, {10, "X"}, {9, "IX"}, {5, "V"}, {4, "IV"}, {1, "I"},
    }};
    QString out;
    for (const auto& [amount, symbol] : table) {
        while (value >= amount) {
            out += QLatin1String(symbol);
            value -= amount;
        }
    }
    return out;
}

// 0 when the word is no canonical numeral, else its value.
int compute_roman(const QString& word)
{
    if (word.isEmpty())
        return 0;
    for (const QChar c : word)
        if (roman_symbol(c.unicode()) == 0)
            return 0;
    if (!matches_subtractive_form(word))
        return 0;
    int total = 0;
    int largest = 0;
    for (qsizetype k = word.size() - 1; k >= 0; --k) {
        const int v = roman_symbol(word[k].unicode());
        if (v < largest) {
            total -= v;
        } else {
            total += v;
            largest = v;
        }
    }
    if (total < 1 || total > 3999 || greedy_numeral(total) != word)
        return 0;
    return total;
}

// Least-recently-used memo of numeral values per word, shared by every thread.
struct RomanMemo {
    QMutex mutex;
    std::list<std::pair<QString, int>> order;  // most recently used first
    QHash<QString, std::list<std::pair<QString, int>>::iterator> index;
};

RomanMemo& roman_memo()
{
    static RomanMemo memo;
    return memo;
}

} // namespace

bool _is_canonical_roman(const QString& word, int* value)
{
    RomanMemo& memo = roman_memo();
    {
        QMutexLocker lock(&memo.mutex);
        const auto found = memo.index.constFind(word);
        if (found != memo.index.constEnd()) {
            memo.order.splice(memo.order.begin(), memo.order, found.value());
            const int v = memo.order.front().second;
            if (value)
                *value = v;
            return v > 0;
        }
    }
    const int v = compute_roman(word);
    {
        QMutexLocker lock(&memo.mutex);
        if (!memo.index.contains(word)) {
            memo.order.emplace_front(word, v);
            memo.index.insert(word, memo.order.begin());
            while (memo.order.size() > size_t(ROMAN_MEMO_ENTRIES)) {
                memo.index.remove(memo.order.back().first);
                memo.order.pop_back();
            }
        }
    }
    if (value)
        *value = v;
    return v > 0;
}

int _roman_memo_size()
{
    RomanMemo& memo = roman_memo();
    QMutexLocker lock(&memo.mutex);
    return int(memo.order.size());
}

namespace {

template <typename S>
std::vector<SentenceRange> ranges_of(const S& s)
{
    std::vector<SentenceRange> ranges;
    const qsizetype n = qsizetype(s.size());
    qsizetype start = 0;
    while (start < n && is_space(s[size_t(start)]))
        ++start;
    qsizetype i = start;
    while (i < n) {
        const char32_t c = s[size_t(i)];
        if (!is_terminator(c) || (is_period_like(c) && !period_is_terminal(s, i))) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < n && is_terminator(s[size_t(end)]))
            ++end;
        while (end < n && is_closer(s[size_t(end)]))
            ++end;
        qsizetype following = end;
        while (following < n && is_space(s[size_t(following)]))
            ++following;
        const bool ideographic = is_ideographic_terminator(c);
        // "Stop!" she said / Really?! yes: absorbed marks before a lower-case word continue it.
        if (following < n && following > end && end - i > 1 && is_lower(s[size_t(following)]) && !ideographic) {
            i = end;
            continue;
        }
        if (following >= n || following > end || ideographic) {
            if (end > start && has_non_space(s, start, end))
                ranges.emplace_back(start, end);
            start = following;
            i = following;
            continue;
        }
        i = end;
    }
    if (start < n && has_non_space(s, start, n)) {
        qsizetype end = n;
        while (end > start && is_space(s[size_t(end - 1)]))
            --end;
        ranges.emplace_back(start, end);
    }
    return ranges;
}

} // namespace

std::vector<SentenceRange> sentence_ranges(const QString& value)
{
    const auto* units = reinterpret_cast<const char16_t*>(value.utf16());
    if (std::none_of(units, units + value.size(), [](char16_t u) { return QChar::isSurrogate(u); }))
        return ranges_of(CodePoints<char16_t>{units, value.size()});
    const Text points = text::to_code_points(value);
    return ranges_of(CodePoints<char32_t>{points.data(), qsizetype(points.size())});
}

std::vector<qsizetype> sentence_break_positions(const QString& value)
{
    std::vector<qsizetype> positions;
    const Text s = text::to_code_points(value);
    for (const auto& [start, end] : sentence_ranges(value)) {
        qsizetype k = end;
        while (k > start && is_space(s[size_t(k - 1)]))
            --k;
        while (k > start && is_closer(s[size_t(k - 1)]))
            --k;
        if (k > start && is_terminator(s[size_t(k - 1)]))
            positions.push_back(end);
    }
    return positions;
}

} // namespace velmoran
