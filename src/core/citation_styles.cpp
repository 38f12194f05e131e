/*
 * Converts the citation enums to and from their text names, and holds the table of the five
 * citation styles with the lookup that reads it. Each enum has one name table, which both
 * directions search, so a name that is written out reads back as the same value. A style lookup
 * first reduces the caller's text to a code, then searches the style table for it. The tables are
 * constant, so calls share no changing state.
 */
#include "core/citation_styles.h"

#include "util/text.h"

namespace velmoran {

namespace {

// The match is exact and case-sensitive: "note" gives CitationMode::Note, while "Note", " note" or
// an empty string gives nullopt. Callers must handle that case themselves, as no default is chosen
// here.
template <typename Enum, std::size_t N>
std::optional<Enum> from_table(const std::array<std::pair<Enum, const char*>, N>& table, const QString& value)
{
    for (const auto& [item, name] : table) {
        if (value == QLatin1String(name))
            return item;
    }
    return std::nullopt;
}

// A value without a row gives an empty string, not an error. A new enumerator therefore needs its
// row in the table, as the compiler does not report a missing one.
template <typename Enum, std::size_t N>
QString to_table(const std::array<std::pair<Enum, const char*>, N>& table, Enum value)
{
    for (const auto& [item, name] : table) {
        if (item == value)
            return QString::fromLatin1(name);
    }
    return {};
}

constexpr std::array<std::pair<CitationMode, const char*>, 3> MODE_NAMES{{
    {CitationMode::Parenthetical, "parenthetical"},
    {CitationMode::Numeric, "numeric"},
    {CitationMode::Note, "note"},
}};
constexpr std::array<std::pair<BibliographySort, const char*>, 2> SORT_NAMES{{
    {BibliographySort::Alphabetical, "alphabetical"},
    {BibliographySort::CitationOrder, "citation_order"},
}};
constexpr std::array<std::pair<PunctuationPolicy, const char*>, 3> POLICY_NAMES{{
    {PunctuationPolicy::Legacy, "legacy"},
    {PunctuationPolicy::BeforeTerminal, "before_terminal"},
    {PunctuationPolicy::NoteAfterTerminal, "note_after_terminal"},
}};
constexpr std::array<std::pair<NoteForm, const char*>, 2> NOTE_FORM_NAMES{{
    {NoteForm::Full, "full"},
    {NoteForm::Short, "short"},
}};

} // namespace

QString to_string(CitationMode mode) { return to_table(MODE_NAMES, mode); }
QString to_string(BibliographySort sort) { return to_table(SORT_NAMES, sort); }
QString to_string(PunctuationPolicy policy) { return to_table(POLICY_NAMES, policy); }
QString to_string(NoteForm form) { return to_table(NOTE_FORM_NAMES, form); }

std::optional<CitationMode> citation_mode_from_string(const QString& value) { return from_table(MODE_NAMES, value); }
std::optional<BibliographySort> bibliography_sort_from_string(const QString& value) { return from_table(SORT_NAMES, value); }
std::optional<PunctuationPolicy> punctuation_policy_from_string(const QString& value) { return from_table(POLICY_NAMES, value); }
std::optional<NoteForm> note_form_from_string(const QString& value) { return from_table(NOTE_FORM_NAMES, value); }

// The fields are filled by position, so each row must follow the member order of
// CitationStyleSpec. Codes must be upper case without spaces, or a normalised value could never
// equal them. APA 7 has to stay first because get_style_spec falls back to index 0.
const std::array<CitationStyleSpec, 5> STYLE_SPECS{{
    {QStringLiteral("APA7"), QStringLiteral("APA 7"), CitationMode::Parenthetical,
     QStringLiteral("apa7_inline"), QStringLiteral("apa7_bibliography"), BibliographySort::Alphabetical,
     PunctuationPolicy::Legacy, QStringLiteral("references"), true, QStringLiteral("APA7Engine")},
    {QStringLiteral("MLA9"), QStringLiteral("MLA 9"), CitationMode::Parenthetical,
     QStringLiteral("mla9_inline"), QStringLiteral("mla9_bibliography"), BibliographySort::Alphabetical,
     PunctuationPolicy::BeforeTerminal, QStringLiteral("bibliography"), true, QStringLiteral("MLA9Engine")},
    {QStringLiteral("CHICAGO18AD"), QStringLiteral("Chicago 18 Author-Date"), CitationMode::Parenthetical,
     QStringLiteral("chicago18ad_inline"), QStringLiteral("chicago18ad_bibliography"), BibliographySort::Alphabetical,
     PunctuationPolicy::BeforeTerminal, QStringLiteral("references"), true,
     QStringLiteral("Chicago18AuthorDateEngine")},
    {QStringLiteral("CHICAGO18NB"), QStringLiteral("Chicago 18 Notes-Bibliography"), CitationMode::Note,
     QStringLiteral("chicago18nb_note"), QStringLiteral("chicago18nb_bibliography"), BibliographySort::Alphabetical,
     PunctuationPolicy::NoteAfterTerminal, QStringLiteral("bibliography"), true,
     QStringLiteral("Chicago18NotesBibliographyEngine")},
    {QStringLiteral("IEEE"), QStringLiteral("IEEE"), CitationMode::Numeric,
     QStringLiteral("ieee_inline"), QStringLiteral("ieee_bibliography"), BibliographySort::CitationOrder,
     PunctuationPolicy::BeforeTerminal, QStringLiteral("references"), true, QStringLiteral("IEEEEngine")},
}};

// Written out separately from STYLE_SPECS, so a style added, removed or moved there must be
// changed here too.
const QStringList SUPPORTED_STYLE_CODES{
    QStringLiteral("APA7"), QStringLiteral("MLA9"), QStringLiteral("CHICAGO18AD"),
    QStringLiteral("CHICAGO18NB"), QStringLiteral("IEEE"),
};

namespace {

// Compares codes exactly, so callers pass text that is already normalised. The pointer refers to
// the static table and must not be deleted; nullptr means no such style.
const CitationStyleSpec* find_style(const QString& code)
{
    for (const CitationStyleSpec& style : STYLE_SPECS) {
        if (style.code == code)
            return &style;
    }
    return nullptr;
}

} // namespace

QString normalize_style_code(const QString& value, const QString& fallback)
{
    // Only the ordinary space is removed inside: the labels ("Chicago 18 Author-Date") must
    // normalise back to their codes, while other blanks keep a value unrecognised.
    QString code = text::upper(text::strip(value));
    code.remove(QChar(u' '));
    // Only the Chicago labels need mapping: "MLA 9" becomes its code "MLA9" once the space is
    // gone, but "Chicago 18 Author-Date" becomes "CHICAGO18AUTHOR-DATE". The comparisons rely on
    // the upper-casing and space removal above.
    if (code == u"CHICAGO18AUTHOR-DATE" || code == u"CHICAGO18AUTHORDATE")
        code = QStringLiteral("CHICAGO18AD");
    else if (code == u"CHICAGO18NOTES-BIBLIOGRAPHY" || code == u"CHICAGO18NOTESBIBLIOGRAPHY")
        code = QStringLiteral("CHICAGO18NB");
    // The fallback is not checked against the table, so a caller can pass an empty string to
    // detect an unknown style.
    return find_style(code) ? code : fallback;
}

const CitationStyleSpec& get_style_spec(const QString& value)
{
    const CitationStyleSpec* style = find_style(normalize_style_code(value));
    // The default fallback "APA7" is itself a row, so the first row is needed only if that code
    // ever leaves the table.
    return style ? *style : STYLE_SPECS[0];
}

} // namespace velmoran
