#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "util/json_text.h"

#include <functional>

// What kinds of source exist and which bibliographic fields each kind asks for. Every metadata
// dialog builds, labels, orders and requires its fields from these tables; they never change at
// run time. (They are dynamically initialised: read them from functions, never from another
// static initialiser.)
namespace velmoran {

// A menu entry: the text shown and the value stored.
struct MetadataOption {
    QString label;
    QString code;
};

// One field a source type shows: its name, its English label (the label's last fall-back) and
// whether it must be filled before a save.
struct MetadataFieldSpec {
    QString name;
    QString label;
    bool required = false;
};

// The nine source types in menu order; the labels are shown in English in every language.
extern const QList<MetadataOption> SOURCE_TYPE_OPTIONS;
// The source languages in menu order, labels shown untranslated.
extern const QList<MetadataOption> LANGUAGE_OPTIONS;
// Shown in English and stored unchanged; the first is the default choice.
extern const QStringList THESIS_TYPE_OPTIONS;
// The fields of each source type code, in form order.
extern const QHash<QString, QList<MetadataFieldSpec>> FIELD_CONFIG;
// The fields shown under the advanced heading: exactly the keys of `citation_details`.
extern const QSet<QString> ADVANCED_CITATION_FIELDS;
// The keys of `citation_details` in the order the form writes them.
extern const QStringList CITATION_DETAILS_KEYS;
// Publication statuses and conference work types: the label is a translation key.
extern const QList<MetadataOption> PUBLICATION_STATUS_OPTIONS;
extern const QList<MetadataOption> CONFERENCE_KIND_OPTIONS;
// The types whose volume, issue and pages stand behind check boxes.
extern const QStringList CONTAINER_DETAIL_TYPES;
// The types for which a container is likely when a proposal carries no confidence.
extern const QStringList CONTAINER_LIKELY_TYPES;

bool is_source_type_code(const QString& code);
// The English label of a type code; the first type's for any other code.
QString source_type_label(const QString& code);
// The type's field list; the first type's for a code outside the nine.
const QList<MetadataFieldSpec>& field_config(const QString& code);
// Under IEEE and both Chicago styles a year is never required; any other style keeps the table's
// flag (a form without a style counts as APA 7).
bool style_requires_year(const QString& style_code);

// The text of a field's label: the first of `metadata_<type>_<field>` (only with a type),
// `metadata_<field>` and the bare field key that has a text of its own, else `fallback` without
// its trailing stars. The per-type key comes first because the bare keys carry the generic
// wording ("Publisher"), which would otherwise hide what a type calls the field ("University").
QString metadata_field_label(const std::function<QString(const QString&)>& translate, const QString& source_type,
                             const QString& field, const QString& fallback);
// `text` without trailing stars and surrounding white space.
QString strip_label_stars(const QString& text);

// Reading and writing the JSON records the metadata dialogs edit.
namespace metadata_json {
// A mapping value as the text an input starts with: texts as they are, numbers as written,
// nothing for a missing or null value.
QString value_text(const json::Json& mapping, const char* key);
// Python's bool() of a JSON value.
bool truthy(const json::Json& value);
// The trimmed text, or null when it is empty.
json::Json text_or_null(const QString& value);
// The position of `code` among the options, or -1.
int option_index(const QList<MetadataOption>& options, const QString& code);

// How sure the container question may sound for a source of `type`, from a proposal's hints
// (`_container_likely`, `_container_confidence`) or, without them, from the type alone.
struct ContainerEstimate {
    bool likely = false;
    double confidence = 0.0;
    QString percent;
};
ContainerEstimate container_estimate(const json::Json& hints, const QString& type);
} // namespace metadata_json

} // namespace velmoran
