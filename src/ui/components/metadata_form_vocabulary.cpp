/*
 * Defines the tables that describe source types, languages and form fields, the lookups over them,
 * and helpers that turn JSON records into input texts and estimates. The codes in
 * SOURCE_TYPE_OPTIONS are the keys of FIELD_CONFIG, and the first of them is the fall-back when a
 * lookup meets an unknown code. Labels pass through a translate function given by the caller, with
 * the table's English label as the last resort. The container estimate combines a proposal's hints
 * with a list of likely types.
 */
#include "ui/components/metadata_form_vocabulary.h"

#include "util/text.h"

#include <algorithm>

namespace velmoran {

namespace {

// `required` defaults to false, so a row is mandatory only where the table says `true`. The name
// is read as Latin-1 and the label as UTF-8, so accented characters belong in labels, not in
// names.
MetadataFieldSpec f(const char* name, const char* label, bool required = false)
{
    return {QString::fromLatin1(name), QString::fromUtf8(label), required};
}

} // namespace

// The first entry must stay a sensible default, because source_type_label() and field_config()
// fall back to it. A new code needs its own entry in FIELD_CONFIG, or its form silently shows the
// journal fields.
const QList<MetadataOption> SOURCE_TYPE_OPTIONS = {
    {QStringLiteral("Journal Article"), QStringLiteral("journal")},
    {QStringLiteral("Book"), QStringLiteral("book")},
    {QStringLiteral("Book Chapter"), QStringLiteral("chapter")},
    {QStringLiteral("Thesis"), QStringLiteral("thesis")},
    {QStringLiteral("Conference Paper"), QStringLiteral("conference")},
    {QStringLiteral("Report"), QStringLiteral("report")},
    {QStringLiteral("Website"), QStringLiteral("website")},
    {QStringLiteral("Newspaper/Magazine"), QStringLiteral("newspaper")},
    {QStringLiteral("Encyclopedia Entry"), QStringLiteral("encyclopedia")},
};

// `other` is not a language code, so code that passes these values on must expect it.
const QList<MetadataOption> LANGUAGE_OPTIONS = {
    {QStringLiteral("English"), QStringLiteral("en")},  {QStringLiteral("Türkçe"), QStringLiteral("tr")},
    {QStringLiteral("中文"), QStringLiteral("zh")},      {QStringLiteral("Español"), QStringLiteral("es")},
    {QStringLiteral("Deutsch"), QStringLiteral("de")},  {QStringLiteral("Français"), QStringLiteral("fr")},
    {QStringLiteral("Русский"), QStringLiteral("ru")},  {QStringLiteral("日本語"), QStringLiteral("ja")},
    {QStringLiteral("Other"), QStringLiteral("other")},
};

// The text itself is the stored value, so rewording an entry leaves existing records with a text
// that is no longer in the list.
const QStringList THESIS_TYPE_OPTIONS = {
    QStringLiteral("Undergraduate Thesis"),  QStringLiteral("Bachelor's Thesis"),     QStringLiteral("Master's"),
    QStringLiteral("Master's Thesis"),       QStringLiteral("Master's Dissertation"), QStringLiteral("Doctoral"),
    QStringLiteral("Doctoral Dissertation"), QStringLiteral("PhD Dissertation"),      QStringLiteral("Postgraduate Thesis"),
};

// One field name can mean different things by type: `journal` is "Book Title" for a chapter and
// "Site Name" for a website, and `publisher` is "University" for a thesis. A website has
// `publication_date` in place of `year`, and a chapter has both `editor` and `editors`, which are
// separate fields. The hash has no order of its own; the order within each list is what the form
// follows.
const QHash<QString, QList<MetadataFieldSpec>> FIELD_CONFIG = {
    {QStringLiteral("journal"),
     {f("authors", "Authors", true), f("corporate_author", "Corporate Author"), f("year", "Year", true),
      f("title", "Article Title", true), f("title_short", "Short Title"), f("journal", "Journal Name", true),
      f("container_title_short", "Short Journal Name"), f("volume", "Volume"), f("issue", "Issue"),
      f("pages", "Pages"), f("article_number", "Article Number"), f("publication_status", "Publication Status"),
      f("doi", "DOI")}},
    {QStringLiteral("book"),
     {f("authors", "Authors", true), f("corporate_author", "Corporate Author"), f("year", "Year", true),
      f("title", "Book Title", true), f("title_short", "Short Title"), f("editors", "Editors"),
      f("translators", "Translators"), f("publisher", "Publisher", true),
      f("publisher_location", "Publication Place"), f("edition", "Edition")}},
    {QStringLiteral("chapter"),
     {f("authors", "Chapter Author(s)", true), f("year", "Year", true), f("title", "Chapter Title", true),
      f("title_short", "Short Title"), f("journal", "Book Title", true), f("editor", "Editor(s)"),
      f("editors", "Structured Editors"), f("translators", "Translators"), f("publisher", "Publisher", true),
      f("pages", "Pages")}},
    {QStringLiteral("thesis"),
     {f("authors", "Author", true), f("year", "Year", true), f("title", "Thesis Title", true),
      f("publisher", "University", true), f("thesis_type", "Thesis Type", true), f("department", "Department"),
      f("database_name", "Database or Repository")}},
    {QStringLiteral("conference"),
     {f("authors", "Authors", true), f("year", "Year", true), f("title", "Paper Title", true),
      f("journal", "Conference Name"), f("container_title_short", "Short Conference Name"),
      f("conference_kind", "Conference Work Type"), f("event_date", "Event Date"),
      f("event_location", "Event Location"), f("paper_number", "Paper Number"),
      f("publication_status", "Publication Status"), f("pages", "Pages"), f("doi", "DOI")}},
    {QStringLiteral("report"),
     {f("authors", "Authors", true), f("corporate_author", "Corporate Author"), f("year", "Year"),
      f("title", "Report Title", true), f("publisher", "Publisher"), f("report_number", "Report Number"),
      f("department", "Department"), f("pages", "Pages"), f("doi", "DOI")}},
    {QStringLiteral("website"),
     {f("authors", "Authors"), f("corporate_author", "Corporate Author"), f("publication_date", "Date"),
      f("title", "Page Title", true), f("title_short", "Short Title"), f("journal", "Site Name"),
      f("url", "URL", true), f("accessed_date", "Date Accessed", true),
      f("last_modified_date", "Last Modified Date"), f("database_name", "Database Name")}},
    {QStringLiteral("newspaper"),
     {f("authors", "Authors", true), f("corporate_author", "Corporate Author"), f("year", "Year", true),
      f("title", "Article Title", true), f("title_short", "Short Title"), f("journal", "Publication Name", true),
      f("pages", "Pages"), f("database_name", "Database Name")}},
    {QStringLiteral("encyclopedia"),
     {f("authors", "Authors"), f("corporate_author", "Corporate Author"), f("year", "Year", true),
      f("title", "Entry Title", true), f("title_short", "Short Title"), f("journal", "Encyclopedia Name", true),
      f("editors", "Editors"), f("translators", "Translators"), f("publisher", "Publisher"),
      f("database_name", "Database Name")}},
};

// Adding a key here also makes the field advanced, through the set below. The names must match
// those in FIELD_CONFIG exactly; `editor`, unlike `editors`, is not among them.
const QStringList CITATION_DETAILS_KEYS = {
    QStringLiteral("corporate_author"),      QStringLiteral("title_short"),    QStringLiteral("editors"),
    QStringLiteral("translators"),           QStringLiteral("container_title_short"),
    QStringLiteral("article_number"),        QStringLiteral("publication_status"),
    QStringLiteral("conference_kind"),       QStringLiteral("event_date"),     QStringLiteral("event_location"),
    QStringLiteral("paper_number"),          QStringLiteral("report_number"),  QStringLiteral("department"),
    QStringLiteral("database_name"),         QStringLiteral("last_modified_date"),
};

// Must stay below CITATION_DETAILS_KEYS: statics in one source file are initialised in the order
// of their definitions, and this one copies from that list.
const QSet<QString> ADVANCED_CITATION_FIELDS(CITATION_DETAILS_KEYS.cbegin(), CITATION_DETAILS_KEYS.cend());

const QList<MetadataOption> PUBLICATION_STATUS_OPTIONS = {
    {QStringLiteral("status_published"), QStringLiteral("published")},
    {QStringLiteral("status_online_first"), QStringLiteral("online_first")},
    {QStringLiteral("status_in_press"), QStringLiteral("in_press")},
    {QStringLiteral("status_accepted"), QStringLiteral("accepted")},
};

const QList<MetadataOption> CONFERENCE_KIND_OPTIONS = {
    {QStringLiteral("conference_proceedings"), QStringLiteral("proceedings")},
    {QStringLiteral("conference_presentation"), QStringLiteral("presentation")},
    {QStringLiteral("conference_poster"), QStringLiteral("poster")},
};

const QStringList CONTAINER_DETAIL_TYPES = {QStringLiteral("journal"), QStringLiteral("conference"),
                                            QStringLiteral("newspaper")};

// Holds the three types above plus `chapter`. container_estimate() gives these types 0.8 and the
// others 0.65 when no usable confidence is supplied.
const QStringList CONTAINER_LIKELY_TYPES = {QStringLiteral("journal"), QStringLiteral("chapter"),
                                            QStringLiteral("conference"), QStringLiteral("newspaper")};

// The comparison is exact, so "Journal" is not a code. Ask this first when an unknown code must be
// noticed, since the two lookups below hide it behind the first type.
bool is_source_type_code(const QString& code)
{
    for (const MetadataOption& option : SOURCE_TYPE_OPTIONS)
        if (option.code == code)
            return true;
    return false;
}

QString source_type_label(const QString& code)
{
    for (const MetadataOption& option : SOURCE_TYPE_OPTIONS)
        if (option.code == code)
            return option.label;
    return SOURCE_TYPE_OPTIONS.first().label;
}

const QList<MetadataFieldSpec>& field_config(const QString& code)
{
    const auto it = FIELD_CONFIG.constFind(code);
    // Returns a reference into the table, not a copy. The fall-back is dereferenced without a
    // check, so the first source type must always have an entry in FIELD_CONFIG.
    return it != FIELD_CONFIG.constEnd() ? *it : *FIELD_CONFIG.constFind(SOURCE_TYPE_OPTIONS.first().code);
}

bool style_requires_year(const QString& style_code)
{
    static const QStringList without_year = {QStringLiteral("IEEE"), QStringLiteral("CHICAGO18AD"),
                                             QStringLiteral("CHICAGO18NB")};
    // Case and outer white space are ignored: " ieee " becomes "IEEE" and gives false. An empty or
    // unknown style gives true, which leaves the decision to the field's own flag; a report's year
    // stays optional even then.
    return !without_year.contains(text::upper(text::strip(style_code)));
}

QString strip_label_stars(const QString& text)
{
    QString stripped = text::strip(text);
    // The first strip exposes stars that are followed by spaces, and the last removes the gap
    // before them: "Title ** " becomes "Title **", then "Title ", then "Title". Stars with spaces
    // between them are not all removed: "Title * *" ends as "Title *".
    while (stripped.endsWith(QLatin1Char('*')))
        stripped.chop(1);
    return text::strip(stripped);
}

QString metadata_field_label(const std::function<QString(const QString&)>& translate, const QString& source_type,
                             const QString& field, const QString& fallback)
{
    QStringList keys;
    if (!source_type.isEmpty())
        keys << QStringLiteral("metadata_%1_%2").arg(source_type, field);
    // `+` binds tighter than `<<`, so this appends two keys. For a thesis's publisher the list is
    // `metadata_thesis_publisher`, `metadata_publisher`, `publisher`.
    keys << QStringLiteral("metadata_") + field << field;
    for (const QString& key : keys) {
        const QString text = translate(key);
        // A translation equal to its key counts as missing, and so does a blank one; the search
        // then goes on to the next, more general key.
        if (text != key && !text::strip(text).isEmpty())
            return text;
    }
    return strip_label_stars(fallback);
}

namespace metadata_json {

QString value_text(const json::Json& mapping, const char* key)
{
    if (!mapping.is_object())
        return {};
    const auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null())
        return {};
    if (it->is_string())
        return json::to_qstring(it->get<std::string>());
    // Values that are not strings appear as JSON text: 12 gives "12", true gives "true", and an
    // array keeps its brackets.
    return QString::fromStdString(json::dump(*it));
}

// Strings are judged by length alone, so "0" and "false" are true. Zero, empty containers and,
// through the last line, null are false.
bool truthy(const json::Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

json::Json text_or_null(const QString& value)
{
    const QString trimmed = text::strip(value);
    return trimmed.isEmpty() ? json::Json() : json::Json(json::to_utf8(trimmed));
}

int option_index(const QList<MetadataOption>& options, const QString& code)
{
    // The first match wins if a code occurs twice.
    for (qsizetype i = 0; i < options.size(); ++i)
        if (options[i].code == code)
            return static_cast<int>(i);
    return -1;
}

// Uses the hints first and the type second. For unreadable text it returns the defaults, with an
// empty `percent` that callers must be ready for.
ContainerEstimate container_estimate(const json::Json& hints, const QString& type)
{
    const auto hint = [&](const char* key) {
        // A missing hint becomes null, which truthy() reads as false and the number check below
        // rejects, so absent hints need no handling of their own.
        return hints.is_object() && hints.contains(key) ? hints.at(key) : json::Json();
    };
    ContainerEstimate estimate;
    // Nothing read, nothing to estimate from: the question is asked without a figure.
    if (truthy(hint("_text_unreadable")))
        return estimate;
    estimate.likely = truthy(hint("_container_likely"));
    const json::Json confidence_value = hint("_container_confidence");
    estimate.confidence = confidence_value.is_number() ? confidence_value.get<double>() : 0.0;
    // A confidence that is missing, not a number, zero or negative gives way to the type. For a
    // likely type this also overrides a false `_container_likely`; for other types the hint
    // stands, so a book hinted as likely gets true with 0.65.
    if (estimate.confidence <= 0.0) {
        if (CONTAINER_LIKELY_TYPES.contains(type)) {
            estimate.confidence = 0.8;
            estimate.likely = true;
        } else {
            estimate.confidence = 0.65;
        }
    }
    // The upper limit keeps the figure below certainty: a confidence of 1.0 is shown as "99".
    estimate.confidence = std::clamp(estimate.confidence, 0.0, 0.99);
    // Rounding must come before the cast, which only cuts off: 0.29 * 100.0 is slightly below 29
    // in floating point and would become 28. No percent sign is added.
    estimate.percent = QString::number(static_cast<int>(text::round_half_even(estimate.confidence * 100.0)));
    return estimate;
}

} // namespace metadata_json

} // namespace velmoran
