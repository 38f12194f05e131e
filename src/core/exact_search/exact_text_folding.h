#pragma once

// Text folding for exact search: the normalisation of texts and queries, the search folding
// (full case folding without U+0307) and the plain case folding of duplicate keys, both read from
// tables of every BMP unit built once.

#include <QString>

#include <array>

namespace velmoran::exact_search {

inline bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
           || (c >= 0xF900 && c <= 0xFAFF);
}

// Case folding of every BMP code unit on its own, built once: case folding maps each code point
// independently, so a text folds unit by unit from this table (surrogate pairs excepted) exactly
// as it folds whole. Full foldings of BMP characters are at most three units long. The search
// folding drops U+0307; the plain one (duplicate keys) keeps it.
struct FoldedUnit {
    std::array<char16_t, 3> units{};
    quint8 size = 0;
};

using FoldTable = std::array<FoldedUnit, 0x10000>;

const FoldTable& bmp_search_folds();
const FoldTable& bmp_case_folds();
bool is_pair_at(const char16_t* units, qsizetype n, qsizetype k);
QString fold_pair(const char16_t* pair, bool search);
// The search folding of a text (`search`), or its full case folding.
QString fold_units(const QString& text, bool search = true);
QString search_fold_units(const QString& text);
bool is_blank_unit(char16_t u);
// Whether every unit of `text` folds to one unit, the same in the search folding and in the case
// folding of duplicate keys: then code points, units and folded units share their offsets, and a
// piece of the text folds to the same piece of its folding.
bool folds_unit_for_unit(const QString& text);
// Normalisation short of mending words cut at a line end: white space collapsed, soft hyphens
// dropped. Pieces cut from a normalised text were mended with it, in the language of the whole.
QString collapse_blanks(const QString& value);
// The case-folded text of an excerpt (a piece of a normalised text): what duplicate hits share.
QString fold_key(const QString& text);

// What a text normalised and folded here depends on, written into every folded copy so that a
// copy made under other rules is made again: the version of the rules below (raise
// FOLDED_TEXT_RULES whenever normalisation or folding changes), ICU's Unicode version, which
// the folding tables come from, and the line-break hyphen rules with the dictionaries they read
// (line_break_hyphens::mending_stamp).
inline constexpr quint32 FOLDED_TEXT_RULES = 1;
quint32 folded_text_version();

} // namespace velmoran::exact_search
