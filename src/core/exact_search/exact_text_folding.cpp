// Normalisation and case folding of texts and queries.

#include "core/exact_search/exact_text_folding.h"

#include "core/line_break_hyphens.h"
#include "core/search_engine.h"
#include "util/errors.h"
#include "util/text.h"

#include <algorithm>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <unicode/ustring.h>

namespace velmoran::exact_search {

namespace {

std::unique_ptr<FoldTable> build_fold_table(bool drop_dot_above)
{
    auto built = std::make_unique<FoldTable>();
    for (char32_t c = 0; c < 0x10000; ++c) {
        FoldedUnit& slot = (*built)[c];
        const UChar source = UChar(c);
        if (c >= 0xD800 && c <= 0xDFFF) {
            slot.units[0] = source;
            slot.size = 1;
            continue;
        }
        std::array<UChar, 8> folded{};
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = u_strFoldCase(folded.data(), int32_t(folded.size()), &source, 1, U_FOLD_CASE_DEFAULT, &error);
        if (U_FAILURE(error) || length > int32_t(folded.size()))
            throw Error(QStringLiteral("Case folding failed for U+%1").arg(quint32(c), 4, 16, QLatin1Char('0')));
        for (int32_t k = 0; k < length; ++k) {
            if (drop_dot_above && folded[size_t(k)] == 0x0307)
                continue;
            if (slot.size == slot.units.size())
                throw Error(QStringLiteral("Unexpected case folding length for U+%1").arg(quint32(c), 4, 16, QLatin1Char('0')));
            slot.units[slot.size++] = folded[size_t(k)];
        }
    }
    return built;
}

} // namespace

const FoldTable& bmp_search_folds()
{
    static const std::unique_ptr<FoldTable> table = build_fold_table(true);
    return *table;
}

const FoldTable& bmp_case_folds()
{
    static const std::unique_ptr<FoldTable> table = build_fold_table(false);
    return *table;
}

bool is_pair_at(const char16_t* units, qsizetype n, qsizetype k)
{
    return QChar::isHighSurrogate(units[k]) && k + 1 < n && QChar::isLowSurrogate(units[k + 1]);
}

QString fold_pair(const char16_t* pair, bool search)
{
    const QString value(reinterpret_cast<const QChar*>(pair), 2);
    return search ? SearchEngine::_search_fold(value) : text::casefold(value);
}

QString fold_units(const QString& text, bool search)
{
    const FoldTable& table = search ? bmp_search_folds() : bmp_case_folds();
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    // The folded size first, so that the text is written into a buffer of its exact size: a
    // buffer for the longest foldings would be three times the text and, for page texts on
    // several threads, keep the allocator growing and returning memory.
    qsizetype size = 0;
    bool pairs = false;
    for (qsizetype k = 0; k < n; ++k) {
        if (QChar::isSurrogate(units[k]) && is_pair_at(units, n, k)) {
            pairs = true;
            break;
        }
        size += table[units[k]].size;
    }
    if (pairs) {
        size = 0;
        for (qsizetype k = 0; k < n; ++k) {
            if (is_pair_at(units, n, k)) {
                size += fold_pair(units + k, search).size();
                ++k;
            } else {
                size += table[units[k]].size;
            }
        }
    }
    QString folded(size, Qt::Uninitialized);
    auto* write = reinterpret_cast<char16_t*>(folded.data());
    for (qsizetype k = 0; k < n; ++k) {
        if (pairs && is_pair_at(units, n, k)) {
            const QString piece = fold_pair(units + k, search);
            write = std::copy(piece.utf16(), piece.utf16() + piece.size(), write);
            ++k;
            continue;
        }
        const FoldedUnit& slot = table[units[k]];
        for (quint8 j = 0; j < slot.size; ++j)
            *write++ = slot.units[j];
    }
    return folded;
}

QString search_fold_units(const QString& text)
{
    return fold_units(text, true);
}

bool is_blank_unit(char16_t u)
{
    if (u < 0x80)
        return u == u' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
    return text::is_space(char32_t(u));
}

bool folds_unit_for_unit(const QString& text)
{
    const FoldTable& search = bmp_search_folds();
    const FoldTable& plain = bmp_case_folds();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            continue;  // ASCII letters fold to their lower case
        if (c.isSurrogate() || search[u].size != 1 || plain[u].size != 1 || search[u].units[0] != plain[u].units[0])
            return false;
    }
    return true;
}

QString fold_key(const QString& text)
{
    // Excerpts are pieces of normalised texts, mended already.
    return fold_units(collapse_blanks(text), false);
}

quint32 folded_text_version()
{
    UVersionInfo unicode{};
    u_getUnicodeVersion(unicode);
    const quint32 rules = FOLDED_TEXT_RULES << 16 | quint32(unicode[0]) << 8 | quint32(unicode[1]);
    // Words cut at a line end are mended with the system's dictionaries: a copy made before one was
    // installed, or under other hyphen rules, would show its excerpts other words than a copied
    // passage shows.
    const quint64 mending = line_break_hyphens::mending_stamp();
    return rules ^ quint32(mending ^ (mending >> 32));
}

QString collapse_blanks(const QString& value)
{
    if (value.isEmpty())
        return {};
    // One pass over UTF-16 units: every white-space character and every CJK character lies in the
    // BMP outside the surrogates. Texts that are already normalised (chunk texts, page texts from
    // the caches, excerpts) come back as shared copies without a new allocation.
    const auto* units = reinterpret_cast<const char16_t*>(value.utf16());
    const qsizetype n = value.size();
    qsizetype k = 0;
    for (; k < n; ++k) {
        const char16_t u = units[k];
        if (u > 0x20 && u < 0x7F)
            continue;  // printable ASCII: most of every text
        if (u == 0x00AD)
            break;
        if (u == u' ') {
            if (k == 0 || k + 1 == n || is_blank_unit(units[k + 1]) || (is_cjk(units[k - 1]) && is_cjk(units[k + 1])))
                break;
        } else if (is_blank_unit(u)) {
            break;
        }
    }
    if (k == n)
        return value;
    // The unchanged prefix is taken without a blank at its end: whether that blank stays depends
    // on what follows the soft hyphens or blanks found next.
    const bool prefix_blank = k > 0 && units[k - 1] == u' ';
    QString out(n, Qt::Uninitialized);
    auto* const begin = reinterpret_cast<char16_t*>(out.data());
    char16_t* write = std::copy(units, units + (prefix_blank ? k - 1 : k), begin);
    bool blank_pending = prefix_blank;
    for (; k < n; ++k) {
        const char16_t u = units[k];
        if (u == 0x00AD)
            continue;
        if (is_blank_unit(u)) {
            blank_pending = write != begin;
            continue;
        }
        if (blank_pending) {
            if (!(is_cjk(write[-1]) && is_cjk(u)))
                *write++ = u' ';
            blank_pending = false;
        }
        *write++ = u;
    }
    out.truncate(write - begin);
    return out;
}

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

QString SearchEngine::_normalize_text(const QString& value)
{
    const QString collapsed = collapse_blanks(value);
    // A word cut at a line end is indexed (and asked for) as its dictionary writes it, so that both
    // spellings find it.
    return line_break_hyphens::has_line_break_hyphen(collapsed) ? line_break_hyphens::mend(collapsed) : collapsed;
}

QString SearchEngine::_search_fold(const QString& value)
{
    QString folded = text::casefold(value);
    folded.remove(QChar(0x0307));
    return folded;
}

} // namespace velmoran
