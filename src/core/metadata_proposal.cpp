/*
 * Builds the pre-filled metadata a new source starts with, from the hints in its PDF and the
 * registry record of its DOI. The lookup steps run in a fixed order: hints first, then DOI
 * detection, then the registry call, and only a record with content is merged and compared. How
 * many fields agree, and which journal fields are still blank, decides the notice. The small
 * helpers read loosely typed JSON, so a value stored as text, number or null on either side can
 * still be compared. Apart from the logger nothing is shared between calls.
 */
#include "core/metadata_proposal.h"

#include "core/log.h"
#include "util/text.h"

#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace velmoran {

namespace {

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are initialised.
const Logger& metadata_proposal_log()
{
    static const Logger instance(QStringLiteral("core.metadata_proposal"));
    return instance;
}

// Gives each JSON type a text form so that fields can be compared as strings. Null becomes the
// empty string rather than "null", which keeps two absent fields from looking equal; the number 12
// becomes "12", and arrays and objects become their JSON text.
QString as_text(const json::Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return json::to_qstring(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::fromStdString(value.dump());
}

// Returns a copy, with null standing both for an absent key and for a record that is not an
// object. Callers can therefore chain it without checking first.
json::Json field(const json::Json& record, const char* key)
{
    if (!record.is_object())
        return nullptr;
    const auto it = record.find(key);
    return it == record.end() ? json::Json(nullptr) : *it;
}

// Python's truth test, with text made only of blanks counting as empty.
bool is_empty_value(const json::Json& value)
{
    if (value.is_null())
        return true;
    if (value.is_boolean())
        return !value.get<bool>();
    // Zero counts as a gap, so a record whose year is 0 takes the year of the hints, and a hint of
    // 0 is never copied.
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<qint64>() == 0;
    if (value.is_number_float())
        return value.get<double>() == 0.0;
    if (value.is_string())
        return text::strip(json::to_qstring(value.get<std::string>())).isEmpty();
    return value.empty();
}

// Lets a year compare equal whether it is held as 2019, 2019.0 or text that parse_int reads. A
// fraction such as 2019.5 gives no number rather than a rounded one.
std::optional<qint64> whole_number(const json::Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Below 9e15 a double still holds every whole number exactly (the limit is 2^53, about
        // 9.007e15), so the conversion loses nothing.
        if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9e15)
            return qint64(number);
        return std::nullopt;
    }
    if (value.is_string())
        return text::parse_int(json::to_qstring(value.get<std::string>()));
    return std::nullopt;
}

// Collects normalised last names as a set, so author order and repeats do not matter. The list may
// be a JSON array or text that holds one; text that does not parse gives an empty set, which
// intersects with nothing.
QSet<QString> last_names(const json::Json& value)
{
    json::Json authors = value;
    if (value.is_string()) {
        try {
            authors = json::parse(QByteArray::fromStdString(value.get<std::string>()));
        } catch (const std::exception&) {
            return {};
        }
    }
    QSet<QString> names;
    if (!authors.is_array())
        return names;
    for (const json::Json& author : authors) {
        if (!author.is_object())
            continue;
        // Normalising first lets "Öztürk" and "OZTURK" meet as one name. A name that normalises to
        // nothing is left out, since two such names would otherwise count as agreement.
        const QString name = _normalized_text(field(author, "last"));
        if (!name.isEmpty())
            names.insert(name);
    }
    return names;
}

// Replaces {name} in a translated text. A translation without that placeholder, or one that
// format_named rejects, is returned unchanged, so the user still gets a notice.
QString fill(const QString& pattern, const QString& name, const QString& value)
{
    if (!pattern.contains(QLatin1Char('{') + name + QLatin1Char('}')))
        return pattern;
    return text::format_named(pattern, {{name, value}}).value_or(pattern);
}

} // namespace

QString _normalized_text(const QString& value)
{
    static const std::u32string kept_letters = U"çğıöşü";
    // The case is folded before decomposition, and decomposition has to come before the loop,
    // which can drop marks only once they are separate characters. "Çağrı-Öz" becomes "cagrı oz":
    // the marks go, the dotless ı has no decomposition and stays, and the hyphen turns into a
    // blank.
    const QString decomposed = text::normalize(text::casefold(text::strip(value)), text::NormalForm::NFKD);
    std::u32string out;
    bool in_gap = false;
    for (const char32_t c : text::to_code_points(decomposed)) {
        // Marks are skipped without touching in_gap, so an accent never splits a word in two.
        if (QChar::combiningClass(c) != 0)
            continue;
        const bool kept = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')
                          || kept_letters.find(c) != std::u32string::npos || text::is_space(c);
        if (kept) {
            out.push_back(c);
            in_gap = false;
        } else if (!in_gap) {
            out.push_back(U' ');
            in_gap = true;
        }
    }
    return text::collapse_whitespace(text::from_code_points(out));
}

QString _normalized_text(const json::Json& value)
{
    return _normalized_text(as_text(value));
}

// Tests run from cheap to costly: equality or containment first, then word overlap. "deep
// learning" matches "deep learning for maps" by containment. Empty text is refused up front
// because every string contains the empty one.
bool _similar_text(const QString& a, const QString& b)
{
    const QString left = _normalized_text(a);
    const QString right = _normalized_text(b);
    if (left.isEmpty() || right.isEmpty())
        return false;
    if (left == right || left.contains(right) || right.contains(left))
        return true;
    const QStringList left_list = left.split(QLatin1Char(' '));
    const QStringList right_list = right.split(QLatin1Char(' '));
    const QSet<QString> left_words(left_list.begin(), left_list.end());
    const QSet<QString> right_words(right_list.begin(), right_list.end());
    // intersect changes the set it is called on, hence the copy. With word sets of 5 and 4 sharing
    // 3, the score is 3 / 4 = 0.75 and passes; sharing 2 gives 0.5 and fails.
    const QSet<QString> shared = QSet<QString>(left_words).intersect(right_words);
    const double smaller = double(std::max<qsizetype>(1, std::min(left_words.size(), right_words.size())));
    return double(shared.size()) / smaller >= 0.6;
}

// Each test needs a usable value on both sides, so a field missing from either one is never
// reported as a match. The caller counts the returned names and also shows them to the user.
QStringList _compare_with_local_hints(const json::Json& record, const json::Json& hints)
{
    QStringList matched;
    const auto similar = [&](const char* key) {
        return _similar_text(as_text(field(record, key)), as_text(field(hints, key)));
    };
    if (similar("title"))
        matched.append(QStringLiteral("title"));
    const std::optional<qint64> record_year = whole_number(field(record, "year"));
    const std::optional<qint64> hint_year = whole_number(field(hints, "year"));
    if (record_year && hint_year && *record_year == *hint_year)
        matched.append(QStringLiteral("year"));
    if (similar("journal"))
        matched.append(QStringLiteral("journal"));
    if (similar("publisher"))
        matched.append(QStringLiteral("publisher"));
    // The type is compared exactly apart from case and outer blanks, unlike the titles, where a
    // part of the text is enough.
    const QString record_type = text::lower(text::strip(as_text(field(record, "source_type"))));
    const QString hint_type = text::lower(text::strip(as_text(field(hints, "source_type"))));
    if (!record_type.isEmpty() && record_type == hint_type)
        matched.append(QStringLiteral("source_type"));
    // One shared last name is enough; the lists may differ in length and order.
    if (last_names(field(record, "authors")).intersects(last_names(field(hints, "authors"))))
        matched.append(QStringLiteral("authors"));
    return matched;
}

// Never overwrites a filled field of the record. A record that is not an object starts as an empty
// one, and hints that are not an object add nothing.
json::Json _merge_missing_fields(const json::Json& record, const json::Json& hints)
{
    json::Json merged = record.is_object() ? record : json::Json::object();
    if (!hints.is_object())
        return merged;
    for (const char* key : {"title", "authors", "year", "journal", "volume", "issue", "pages", "publisher",
                            "source_type", "language", "doi", "thesis_type", "_container_likely",
                            "_container_confidence"}) {
        const json::Json hint = field(hints, key);
        // False counts as empty here, so a `_container_likely` of false is not carried into the
        // merged record.
        if (is_empty_value(hint))
            continue;
        const json::Json current = field(merged, key);
        // Authors must be a non-empty array to be kept. Authors held as text are replaced by the
        // hints, although last_names can read that form.
        if (std::string_view(key) == "authors" ? (!current.is_array() || current.empty()) : is_empty_value(current))
            merged[key] = hint;
    }
    return merged;
}

MetadataProposal build_metadata_proposal(const QString& file_path, const MetadataLookupSteps& steps,
                                         const LookupCancelled& cancelled)
{
    MetadataProposal result;
    json::Json hints = json::Json::object();
    try {
        hints = steps.hints(file_path);
    } catch (const std::exception& error) {
        // A failing step is logged and treated as having found nothing, so the remaining steps
        // still run. Without hints the lookup goes on with an empty object.
        metadata_proposal_log().exception(LogLevel::Warning, QStringLiteral("Metadata hints failed for %1").arg(file_path), error);
    }
    if (!hints.is_object())
        hints = json::Json::object();
    std::optional<QString> doi;
    try {
        doi = steps.detect_doi(file_path);
    } catch (const std::exception& error) {
        metadata_proposal_log().exception(LogLevel::Warning, QStringLiteral("DOI detection failed for %1").arg(file_path), error);
    }
    // An empty DOI is turned into none, so that the tests of doi below mean there is something to
    // look up.
    if (doi && doi->isEmpty())
        doi.reset();

    if (doi) {
        std::optional<MetadataRecord> record;
        try {
            record = steps.fetch(*doi, cancelled);
        } catch (const std::exception& error) {
            metadata_proposal_log().exception(LogLevel::Warning, QStringLiteral("Metadata lookup failed for %1").arg(*doi), error);
        }
        // A record without content falls through to the manual branch with doi still set, which
        // selects the notice about the failed registry call.
        if (record && metadata_record_has_content(*record)) {
            const json::Json merged = _merge_missing_fields(*record, hints);
            // Compared before filling: a field the hints supplied would only agree with itself.
            const QStringList matched = _compare_with_local_hints(*record, hints);
            QStringList missing;
            // Only journal articles are expected to have volume, issue and pages. The merged
            // record is tested, so a value supplied by the hints closes the gap.
            if (text::lower(text::strip(as_text(field(merged, "source_type")))) == QLatin1String("journal")) {
                for (const char* key : {"volume", "issue", "pages"}) {
                    if (text::strip(as_text(field(merged, key))).isEmpty())
                        missing.append(QString::fromLatin1(key));
                }
            }
            QString notice;
            bool warning = true;
            // Missing fields take precedence over agreement: a record matching on title, year and
            // authors still warns if its issue is blank. Otherwise two matches confirm it, and one
            // or none asks for a review.
            if (!missing.isEmpty()) {
                notice = fill(steps.translate(QStringLiteral("doi_detected_missing_fields")), QStringLiteral("missing"),
                              missing.join(QStringLiteral(", ")));
                result.warnings.append(notice);
            } else if (matched.size() >= 2) {
                notice = steps.translate(QStringLiteral("doi_detected_verified_against_file"));
                warning = false;
            } else {
                // The warning list gets only the review sentence, while the notice in the dialog
                // also names the fields that did match.
                const QString review = steps.translate(QStringLiteral("doi_detected_mismatch_review"));
                const QString fields =
                    matched.isEmpty() ? steps.translate(QStringLiteral("none")) : matched.join(QStringLiteral(", "));
                notice = review + QLatin1Char(' ')
                         + fill(steps.translate(QStringLiteral("doi_matched_fields")), QStringLiteral("fields"), fields);
                result.warnings.append(review);
            }
            result.kind = ProposalKind::Confirm;
            result.proposal = merged;
            result.proposal["_auto_notice"] = notice.toStdString();
            result.proposal["_auto_notice_is_warning"] = warning;
            return result;
        }
        // This step may be left unset. Its message goes in ahead of the general notice, so the
        // specific cause is shown first.
        if (steps.last_warning) {
            if (const std::optional<QString> warning = steps.last_warning(); warning && !warning->isEmpty())
                result.warnings.append(*warning);
        }
    }

    result.kind = ProposalKind::Manual;
    result.proposal = hints;
    // Empty hints mean the PDF gave no text at all (a scan): saying the fields were filled from
    // its text, or estimating whether it appeared in a periodical, would be made up.
    const bool unreadable = hints.empty();
    const QString notice = steps.translate(doi         ? QStringLiteral("doi_registry_fetch_failed_fallback")
                                           : unreadable ? QStringLiteral("pdf_text_unreadable_fill_manually")
                                                        : QStringLiteral("doi_not_detected_autofilled_manual_verify"));
    // The detected DOI replaces one found by the hints, so the form shows the one that was looked
    // up.
    if (doi)
        result.proposal["doi"] = doi->toStdString();
    if (unreadable)
        result.proposal["_text_unreadable"] = true;
    result.proposal["_auto_notice"] = notice.toStdString();
    result.proposal["_auto_notice_is_warning"] = true;
    result.warnings.append(notice);
    return result;
}

} // namespace velmoran
