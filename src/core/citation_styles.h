#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <array>
#include <optional>

namespace velmoran {

// How a style cites in the running text.
enum class CitationMode { Parenthetical, Numeric, Note };
// How a style orders its list of sources.
enum class BibliographySort { Alphabetical, CitationOrder };
// Where the citation goes relative to the passage's final punctuation.
enum class PunctuationPolicy { Legacy, BeforeTerminal, NoteAfterTerminal };

QString to_string(CitationMode mode);
QString to_string(BibliographySort sort);
QString to_string(PunctuationPolicy policy);
std::optional<CitationMode> citation_mode_from_string(const QString& value);
std::optional<BibliographySort> bibliography_sort_from_string(const QString& value);
std::optional<PunctuationPolicy> punctuation_policy_from_string(const QString& value);

// One citation style as the rest of the system sees it. Callers read `label`, `citation_field`
// (the `citations` column holding the active in-text form) and `heading_term` (a key of the
// citation term table); the other fields document the style.
struct CitationStyleSpec {
    QString code;
    QString label;
    CitationMode mode;
    QString citation_field;
    QString bibliography_field;
    BibliographySort bibliography_sort;
    PunctuationPolicy punctuation_policy;
    QString heading_term;
    bool allow_uncited;
    QString engine_name;
};

// The five styles in their fixed order. Read them from functions only, never from the
// initialiser of another static object.
extern const std::array<CitationStyleSpec, 5> STYLE_SPECS;
// The five codes in the order of STYLE_SPECS.
extern const QStringList SUPPORTED_STYLE_CODES;

// One of the five codes for any value: trimmed, upper-cased, ordinary spaces removed, the
// spelled-out Chicago names mapped; anything else gives `fallback` unchanged.
QString normalize_style_code(const QString& value, const QString& fallback = QStringLiteral("APA7"));

// The record of normalize_style_code(value); an unknown or empty value gives the APA 7 record.
const CitationStyleSpec& get_style_spec(const QString& value);

// The declared shape of a rendered citation. Nothing builds these yet; they document what an
// engine call amounts to.
enum class NoteForm { Full, Short };
// "full" and "short", as the notes-bibliography form is stored.
QString to_string(NoteForm form);
std::optional<NoteForm> note_form_from_string(const QString& value);

struct CitationContext {
    QString project_language = QStringLiteral("en");
    QString source_language = QStringLiteral("en");
    QVariant locator;                   // number, text or none
    QString year_suffix;
    std::optional<int> reference_number;
    std::optional<int> note_number;
    std::optional<NoteForm> note_form;
};

struct CitationRender {
    QString plain;
    QString html;
};

struct ReferenceRender {
    QString plain;
    QString html;
    QVariantList sort_key;
};

struct NoteRender {
    QString marker_plain;
    QString marker_html;
    QString body_plain;
    QString body_html;
    NoteForm form = NoteForm::Full;
};

} // namespace velmoran
