#pragma once

#include "core/page_locator.h"
#include "util/json_text.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmoran::formats {

// Host of the public DOI resolver; every DOI is printed as this host, a slash and the DOI.
inline constexpr const char* DOI_RESOLVER_HOST = "doi.org";

// MLA 9 in-text citations and works-cited entries of one source record (a `sources` row as a JSON
// object carrying `citation_language` and `source_language`). Plain output marks italics with
// asterisks; rich output is an HTML fragment. Stateless apart from the rule table read on first
// use, so it may be called from any thread. No operation throws: a failure is logged and answered
// with a fall-back text built from the short title.
class MLA9Engine {
public:
    MLA9Engine() = delete;

    // A page of an in-text citation or a footnote: the printed label (a PageLocator's value), an
    // integer page, or none. The label is printed verbatim; an empty label counts as none.
    class Page {
    public:
        Page() = default;
        Page(std::nullopt_t) {}
        Page(const QString& label) : _label(label) {}
        Page(const char* label) : _label(QString::fromUtf8(label)) {}
        Page(int number) : _label(QString::number(number)) {}
        Page(qint64 number) : _label(QString::number(number)) {}
        Page(const std::optional<QString>& label) : _label(label.value_or(QString())) {}
        Page(const PageLocator& locator) : _label(locator.value) {}
        Page(const std::optional<PageLocator>& locator) : _label(locator ? locator->value : QString()) {}

        bool has_value() const { return !_label.isEmpty(); }
        const QString& label() const { return _label; }

    private:
        QString _label;
    };

    // "(Smith and Doe 46)", "(Smith et al. xii)", or the quoted short title without people.
    static QString format_inline(const json::Json& source, const Page& page = {});
    // The works-cited entry; `rich` gives the HTML fragment.
    static QString format_bibliography(const json::Json& source, bool rich = false);
    static QString format_bibliography_html(const json::Json& source);
    // "First Last, Title (Publisher, Year, page)."
    static QString format_footnote(const json::Json& source, const Page& page = {});

    // ---- The engine's own title and name normalisation --------------------------------------
    // Public so that they can be checked one by one; other modules use the format_* operations.

    // Acronyms found in a title, by every case-folded spelling the lower-cased title may show.
    using AcronymMap = QHash<QString, QString>;

    static const QStringList KNOWN_ACRONYMS;

    static QString _clean_bracket_artifacts(const QString& value);
    static QString _short_title(const QString& title);
    static bool _contains_cjk(const QString& text);
    static QString _normalize_person_part(const QString& value);
    static QString _title_case_if_all_caps(const QString& value, const QString& language = QStringLiteral("en"));
    static QString _source_title_for_bibliography(const QString& value,
                                                  const QString& language = QStringLiteral("en"));
    static QString _effective_title_language(const QString& text, const QString& language);
    static QString _title_case_words(const QString& text, const QString& language);
    static QString _sentence_case_words(const QString& text, const QString& language);
    static QString _title_case_compound(const QString& word, const QString& language, const QStringList& small_words,
                                        int word_index, const AcronymMap* protected_acronyms = nullptr);
    static QString _capitalize_title_word(const QString& word, const QString& language);
    static QString _lower_title_text(const QString& text, const QString& language);
    static QString _lowercase_escaped_conjunctions(const QString& text);

    // Small words of a language's title case (the `other` row for languages without one).
    static const QStringList& _title_small_words(const QString& language);
    // True when the text has a letter and is written in capitals or mostly capitalised words.
    static bool _is_capitalized(const QString& text);
};

} // namespace velmoran::formats
