/*
 * Turns a DOI into one merged bibliographic record by asking up to three public registries over
 * HTTPS. A lookup normalises the DOI, asks Crossref under a process-wide throttle, then tries
 * OpenAlex and DataCite in turn while required fields are blank; values already found are kept.
 * The parsers write shared keys, so the merge can work field by field. Registry failures are
 * logged and leave blanks, while cancellation travels as an exception up to the public call. The
 * last warning and the installed cancel callback are per thread and must be used where the lookup
 * runs.
 */
#include "core/crossref_client.h"

#include "app_info.h"
#include "build_config.h"
#include "core/i18n.h"
#include "core/log.h"
#include "formats/common.h"
#include "net/https_client.h"
#include "util/errors.h"
#include "util/text.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace velmoran {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json::Json;

const Logger crossref_client_log(QStringLiteral("core.crossref_client"));

// The time-outs bound the connection and each wait for data; the deadline of the same length
// bounds the whole exchange, so a server that trickles its answer cannot hold the Crossref lock
// (or a caller formatting on the GUI thread) longer than the time-out.
constexpr std::chrono::milliseconds CROSSREF_TIMEOUT = 10s;
constexpr std::chrono::milliseconds FALLBACK_TIMEOUT = 8s;
constexpr std::chrono::milliseconds CONNECTIVITY_TIMEOUT = 3s;
constexpr int MAX_REDIRECTS = 5;
// Records with long reference lists run to a few megabytes; anything far beyond is no record.
constexpr qint64 MAX_REGISTRY_BODY_BYTES = 16 * 1024 * 1024;

// Measured from the end of one Crossref answer to the start of the next request, not from request
// to request.
constexpr std::chrono::milliseconds CROSSREF_SPACING = 1000ms;
// Upper limit of one sleep while waiting out the spacing, and so roughly how long a cancelled
// caller still waits there.
constexpr std::chrono::milliseconds CANCEL_POLL = 100ms;

constexpr qsizetype MAX_DOI_LENGTH = 2048;

const char* const WARNING_TIMED_OUT_KEY = "crossref_request_timed_out";
const char* const WARNING_TIMED_OUT_TEXT = "CrossRef request timed out.";
const char* const WARNING_INCOMPLETE_KEY = "doi_metadata_incomplete_manual_verify";
const char* const WARNING_INCOMPLETE_TEXT =
    "DOI metadata was found, but volume/issue/pages could not be fully resolved automatically. "
    "Please verify these fields manually.";

// Cleared at the start of a lookup or connectivity check and set by set_warning. Another thread's
// lookup neither clears nor overwrites it, so get_last_warning has to be called on the thread that
// did the lookup.
thread_local std::optional<QString> t_last_warning;
// Stands in when a caller passes no callback of its own. MetadataLookupCancellation sets and
// restores it.
thread_local LookupCancelled t_installed_cancelled;

// Raised inside a lookup when the caller's callback asks to stop; fetch_metadata turns it into
// none.
struct LookupStopped {};

// An answer that does not have the shape of a registry record.
class RecordShapeError : public Error {
public:
    using Error::Error;
};

bool is_cancelled(const LookupCancelled& cancelled)
{
    return cancelled && cancelled();
}

// LookupStopped has no std::exception base. The std::exception handlers in crossref_record and
// fallback_record therefore let it through, and it ends the whole lookup instead of counting as
// one registry's failure.
void stop_if_cancelled(const LookupCancelled& cancelled)
{
    if (is_cancelled(cancelled)) {
        throw LookupStopped{};
    }
}

// Stores the translated text, or the English one when the translation throws, is empty or merely
// echoes the key. A later warning replaces an earlier one, so only the last of a lookup is kept.
void set_warning(const char* key, const char* english)
{
    QString text;
    const QString key_text = QString::fromLatin1(key);
    try {
        text = I18n::instance().t(key_text);
    } catch (...) {
        text.clear();
    }
    if (text.isEmpty() || text == key_text) {
        text = QString::fromUtf8(english);
    }
    t_last_warning = text;
}

// ---- Throttle -------------------------------------------------------------------------------

struct CrossrefThrottle {
    // Guards last_answer and stays locked through the wait and the request itself, so at most one
    // Crossref request runs at a time.
    std::mutex mutex;
    std::optional<Clock::time_point> last_answer;
};

CrossrefThrottle& crossref_throttle()
{
    // One instance for the whole process, so separate MetadataLookup objects on different threads
    // still share a single spacing.
    static CrossrefThrottle throttle;
    return throttle;
}

net::HttpsResponse _throttled_get(const net::HttpsClient& client, const net::HttpsRequest& request,
                                  const LookupCancelled& cancelled)
{
    CrossrefThrottle& throttle = crossref_throttle();
    // Waiting for the lock is not cancellable: the holder's request ends within its deadline.
    std::lock_guard lock(throttle.mutex);
    // The wait for the lock may have been long, so the callback is asked again before any sleeping
    // starts.
    stop_if_cancelled(cancelled);
    if (throttle.last_answer) {
        // Rounded up, so the spacing is never cut short by a fraction of a millisecond.
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
            CROSSREF_SPACING - (Clock::now() - *throttle.last_answer));
        // If the last answer came 250 ms ago, 750 ms remain: seven pauses of 100 ms and one of 50
        // ms, with the callback asked before each.
        while (remaining > 0ms) {
            stop_if_cancelled(cancelled);
            const auto pause = std::min(remaining, CANCEL_POLL);
            std::this_thread::sleep_for(pause);
            remaining -= pause;
        }
    }
    stop_if_cancelled(cancelled);
    net::HttpsResponse response = client.fetch(request);
    // A cancelled caller drops the answer; the spacing then counts from the answer before.
    stop_if_cancelled(cancelled);
    // Error statuses count as answers too, because registry_request keeps them from raising here.
    // A fetch that throws never gets this far and leaves the earlier time in place.
    throttle.last_answer = Clock::now();
    return response;
}

// ---- Requests -------------------------------------------------------------------------------

QString trimmed_base(const QString& url)
{
    QString base = text::strip(url);
    // Callers append paths that begin with a slash, so trailing ones are cut here to avoid a
    // doubled slash.
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    return base;
}

QByteArray user_agent()
{
    return QByteArray(app_info::APP_NAME) + '/' + app_info::APP_VERSION + " (mailto:" + app_info::SUPPORT_EMAIL +
           "; " + app_info::PUBLISHER_WEBSITE + ')';
}

net::HttpsRequest registry_request(const QString& url, std::chrono::milliseconds timeout)
{
    net::HttpsRequest request;
    request.url = url;
    request.headers.add("Accept", "application/json");
    request.headers.add("User-Agent", user_agent());
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    request.deadline = timeout;
    request.max_redirects = MAX_REDIRECTS;
    request.max_body_bytes = MAX_REGISTRY_BODY_BYTES;
    // The status is judged by the caller, after the throttle has recorded the answer.
    request.fail_on_error_status = false;
    return request;
}

// Makes up for fail_on_error_status being off: a status of 400 or more becomes an HttpsError of
// kind HttpStatus, which crossref_record logs as a failed request rather than a time-out. It has
// to run before the body is parsed, or an error page would be read as a record.
void require_success(const net::HttpsResponse& response)
{
    if (response.status >= 400) {
        throw net::HttpsError(net::HttpsErrorKind::HttpStatus,
                              QStringLiteral("HTTP status %1 from %2").arg(response.status).arg(response.url),
                              response.url, response.status, response.history);
    }
}

// ---- JSON reading ---------------------------------------------------------------------------

// A scalar as text: strings as they are, numbers as written, null (or missing) as empty text.
// Other values are not text.
QString text_of(const Json& value)
{
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return json::to_qstring(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    }
    if (value.is_number()) {
        return json::to_qstring(json::dump(value));
    }
    // A list or object where text belongs gives up the whole answer, not just the one field:
    // crossref_record then returns its DOI-only record and fallback_record returns none.
    throw RecordShapeError(QStringLiteral("Expected a text value, got %1.").arg(QString::fromUtf8(value.type_name())));
}

const Json& null_json()
{
    // Static, so that member() can return a reference that stays valid when there is nothing to
    // point at.
    static const Json null_value;
    return null_value;
}

// obj[key], or null when `obj` is no object or lacks the key.
const Json& member(const Json& obj, const char* key)
{
    if (!obj.is_object()) {
        return null_json();
    }
    // The reference returned points into `obj`, so `obj` must outlive it. The parsers keep the
    // payload in a local variable for this reason.
    const auto found = obj.find(key);
    return found == obj.end() ? null_json() : *found;
}

QString text_at(const Json& obj, const char* key)
{
    return text_of(member(obj, key));
}

// The first element of a list as text; a plain text counts as itself.
QString first_text(const Json& value)
{
    if (value.is_array()) {
        return value.empty() ? QString() : text_of(value.front());
    }
    return text_of(value);
}

// An object read where one is required: a missing key reads as an empty object, null or another
// type fails (null_fails) or reads as empty.
const Json& object_at(const Json& obj, const char* key, bool null_fails)
{
    // Static for the same reason as null_json: the reference handed out must outlast the call.
    static const Json empty_object = Json::object();
    const Json& value = member(obj, key);
    if (value.is_object()) {
        return value;
    }
    // A missing key and a key of the wrong type both arrive here; only the second can throw. If
    // `obj` itself is no object, the key counts as missing.
    const bool present = obj.is_object() && obj.contains(key);
    if (null_fails && present) {
        throw RecordShapeError(QStringLiteral("\"%1\" is %2, not an object.")
                                   .arg(QString::fromLatin1(key), QString::fromUtf8(value.type_name())));
    }
    return empty_object;
}

// What a date number of an answer may be; anything outside is no date part at all.
struct IntegerRange {
    qint64 low;
    qint64 high;
};
constexpr IntegerRange YEAR_RANGE{1, 9999};
constexpr IntegerRange MONTH_RANGE{1, 12};
constexpr IntegerRange DAY_RANGE{1, 31};

// A number (or a text holding one) of an answer as an integer, when it lies in `range`; none
// otherwise. A fraction counts by its whole part. The range is checked before any conversion, so
// 1e300 or 18446744073709551615 never reach an integer type.
std::optional<qint64> integer_of(const Json& value, IntegerRange range)
{
    std::optional<qint64> number;
    // is_number_integer() is also true for unsigned values, so this branch must come first;
    // otherwise a value beyond the signed range would be read as a signed one.
    if (value.is_number_unsigned()) {
        const std::uint64_t raw = value.get<std::uint64_t>();
        if (raw <= static_cast<std::uint64_t>(range.high)) {
            number = static_cast<qint64>(raw);
        }
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // Truncation comes before the range test, so a month of 12.7 counts as 12 and a year of
        // 0.5 becomes 0 and is refused. Comparing as doubles keeps infinities and huge values away
        // from the cast.
        const double raw = std::trunc(value.get<double>());
        if (std::isfinite(raw) && raw >= static_cast<double>(range.low) && raw <= static_cast<double>(range.high)) {
            number = static_cast<qint64>(raw);
        }
    } else if (value.is_string()) {
        number = text::parse_int(json::to_qstring(value.get<std::string>()));
    }
    // The signed and text branches have not looked at the range yet, so \"0\" or -5 as a year is
    // turned away here.
    if (number && (*number < range.low || *number > range.high)) {
        return std::nullopt;
    }
    return number;
}

Json person(const QString& last, const QString& first)
{
    Json entry = Json::object();
    entry["last"] = json::to_utf8(last);
    entry["first"] = json::to_utf8(first);
    return entry;
}

// "Ada Lovelace King" -> last "King", first "Ada Lovelace"; a single word is the family name.
std::optional<Json> person_from_display_name(const QString& name)
{
    const QStringList words = text::split_whitespace(name);
    // A blank name gives none, so the parsers add no author entry with two empty parts.
    if (words.isEmpty()) {
        return std::nullopt;
    }
    if (words.size() == 1) {
        return person(words.front(), QString());
    }
    return person(words.back(), words.mid(0, words.size() - 1).join(u' '));
}

// Null instead of empty text, for the optional entries of citation_details.
Json optional_text(const QString& value)
{
    return value.isEmpty() ? Json() : Json(json::to_utf8(value));
}

// Anything outside the languages _normalize_crossref_language accepts becomes null. The merge
// reads null as blank, so a later registry may still supply the language.
Json optional_language(const QString& value)
{
    const auto language = _normalize_crossref_language(value);
    return language ? Json(json::to_utf8(*language)) : Json();
}

// A year that is missing, unreadable or outside 1 to 9999 becomes null, which needs_fallback
// treats as a gap to fill.
Json optional_year(const Json& value)
{
    const auto year = integer_of(value, YEAR_RANGE);
    return year ? Json(*year) : Json();
}

// \"12\" and \"18\" give \"12-18\"; if only one of the two is present, it stands alone, whichever
// it is.
QString joined_pages(const QString& first_page, const QString& last_page)
{
    const QString first = text::strip(first_page);
    const QString last = text::strip(last_page);
    if (!first.isEmpty() && !last.isEmpty()) {
        return _normalize_pages_value(first + u'-' + last);
    }
    return _normalize_pages_value(first.isEmpty() ? last : first);
}

QString source_type_from(const QString& value, const std::initializer_list<std::pair<const char*, const char*>>& map)
{
    for (const auto& [from, to] : map) {
        if (value == QLatin1String(from)) {
            return QString::fromLatin1(to);
        }
    }
    // An unknown type counts as a journal, so a parsed record always has a source_type. Two things
    // follow: fill_missing can replace the type only in the DOI-only record, and needs_fallback
    // asks for volume, issue and pages for unknown types as well.
    return QStringLiteral("journal");
}

// ---- Registries -----------------------------------------------------------------------------

Json parse_crossref(const QByteArray& body)
{
    const Json payload = json::parse(body);
    Json message = Json::object();
    if (payload.is_object()) {
        const auto found = payload.find("message");
        if (found == payload.end()) {
            throw RecordShapeError(QStringLiteral("The answer has no \"message\"."));
        }
        if (!found->is_object()) {
            throw RecordShapeError(QStringLiteral("\"message\" is %1, not an object.").arg(QString::fromUtf8(found->type_name())));
        }
        message = *found;
    }

    Json authors = Json::array();
    const Json& author_list = member(message, "author");
    // A missing or null list just means no authors, while any other type rejects the answer.
    if (!author_list.is_null() && !author_list.is_array()) {
        throw RecordShapeError(QStringLiteral("\"author\" is not a list."));
    }
    if (author_list.is_array()) {
        for (const Json& entry : author_list) {
            if (!entry.is_object()) {
                throw RecordShapeError(QStringLiteral("An \"author\" entry is not an object."));
            }
            authors.push_back(person(text_at(entry, "family"), text_at(entry, "given")));
        }
    }

    Json year;
    QString publication_date;
    // `published` may be missing or of another type: member() then yields null and the block below
    // is skipped, leaving the year null and the date empty.
    const Json& date_parts = member(member(message, "published"), "date-parts");
    if (date_parts.is_array() && !date_parts.empty() && date_parts.front().is_array()) {
        // Year, month, day: the date ends before the first part that is missing or out of range.
        static constexpr IntegerRange part_ranges[] = {YEAR_RANGE, MONTH_RANGE, DAY_RANGE};
        QStringList pieces;
        for (const Json& part : date_parts.front()) {
            // pieces.size() also indexes part_ranges, so this check must come before integer_of to
            // keep the index at 2 or below.
            if (pieces.size() == 3) {
                break;
            }
            // [2021, 3, 5] gives \"2021-03-05\" with year 2021. [2021, 13, 5] stops at the month
            // and gives \"2021\", because a day without its month would take the wrong place. If
            // the year itself fails, nothing is kept.
            const auto number = integer_of(part, part_ranges[pieces.size()]);
            if (!number) {
                break;
            }
            if (pieces.isEmpty()) {
                year = *number;
            }
            pieces << (pieces.isEmpty() ? QString::number(*number) : QStringLiteral("%1").arg(*number, 2, 10, QLatin1Char('0')));
        }
        if (!pieces.isEmpty()) {
            publication_date = pieces.join(u'-');
        }
    }

    const QString article_number = text::strip(text_at(message, "article-number"));
    QString pages = _normalize_pages_value(text_at(message, "page"));
    // Articles numbered instead of paged use the number here: \"e1234\" becomes \"1234\" in
    // `pages`, while citation_details keeps the text as it was given.
    if (pages.isEmpty()) {
        pages = _normalize_pages_value(article_number);
    }

    const QString short_title = first_text(member(message, "short-container-title"));
    // Only the presence of the two keys counts, not the dates they hold. With both or neither
    // present, the status is \"published\".
    const bool online_first = message.contains("published-online") && !message.contains("published-print");

    Json record = Json::object();
    record["title"] = json::to_utf8(first_text(member(message, "title")));
    record["authors"] = std::move(authors);
    record["year"] = year;
    record["publication_date"] = json::to_utf8(publication_date);
    record["journal"] = json::to_utf8(first_text(member(message, "container-title")));
    record["volume"] = json::to_utf8(text::strip(text_at(message, "volume")));
    record["issue"] = json::to_utf8(text::strip(text_at(message, "issue")));
    record["pages"] = json::to_utf8(pages);
    record["publisher"] = json::to_utf8(text_at(message, "publisher"));
    record["source_type"] = json::to_utf8(source_type_from(text_at(message, "type"), {
                                                               {"journal-article", "journal"},
                                                               {"book", "book"},
                                                               {"book-chapter", "chapter"},
                                                               {"proceedings-article", "conference"},
                                                               {"dissertation", "thesis"},
                                                           }));
    record["language"] = optional_language(text_at(message, "language"));
    record["doi"] = json::to_utf8(_normalize_doi(text_at(message, "DOI")));
    // These details, like publication_date, come from Crossref alone; the other parsers do not
    // write them and fill_missing does not copy them.
    Json details = Json::object();
    details["container_title_short"] = optional_text(short_title);
    details["article_number"] = optional_text(article_number);
    details["publication_status"] = online_first ? "online_first" : "published";
    record["citation_details"] = std::move(details);
    return record;
}

Json parse_openalex(const QByteArray& body, const QString& doi)
{
    const Json payload = json::parse(body);
    if (!payload.is_object()) {
        throw RecordShapeError(QStringLiteral("The answer is not an object."));
    }
    const Json& location = object_at(payload, "primary_location", true);
    // A null `source` reads as an empty object, so journal and publisher stay blank instead of the
    // whole answer being rejected.
    const Json& source = object_at(location, "source", false);
    const Json& biblio = object_at(payload, "biblio", false);

    Json authors = Json::array();
    const Json& authorships = member(payload, "authorships");
    if (authorships.is_array()) {
        for (const Json& entry : authorships) {
            // An entry without an `author` key reads as one without a name and is skipped.
            const Json& author = object_at(entry, "author", true);
            if (auto found = person_from_display_name(text_at(author, "display_name"))) {
                authors.push_back(std::move(*found));
            }
        }
    }

    Json record = Json::object();
    record["title"] = json::to_utf8(text_at(payload, "display_name"));
    record["year"] = optional_year(member(payload, "publication_year"));
    record["language"] = optional_language(text_at(payload, "language"));
    record["journal"] = json::to_utf8(text_at(source, "display_name"));
    record["volume"] = json::to_utf8(text_at(biblio, "volume"));
    record["issue"] = json::to_utf8(text_at(biblio, "issue"));
    record["pages"] = json::to_utf8(joined_pages(text_at(biblio, "first_page"), text_at(biblio, "last_page")));
    record["authors"] = std::move(authors);
    // Trimmed and lower-cased first, because source_type_from compares exactly and its table is in
    // lower case.
    record["source_type"] = json::to_utf8(source_type_from(text::lower(text::strip(text_at(payload, "type"))), {
                                                               {"article", "journal"},
                                                               {"book", "book"},
                                                               {"book-chapter", "chapter"},
                                                               {"dissertation", "thesis"},
                                                               {"report", "report"},
                                                           }));
    record["publisher"] = json::to_utf8(text_at(source, "host_organization_name"));
    // The DOI that was asked for, not one read from the answer.
    record["doi"] = json::to_utf8(doi);
    return record;
}

Json parse_datacite(const QByteArray& body, const QString& doi)
{
    const Json payload = json::parse(body);
    if (!payload.is_object()) {
        throw RecordShapeError(QStringLiteral("The answer is not an object."));
    }
    // `data` of the wrong type rejects the answer, whereas a missing `data` leads to a record of
    // blanks, which fill_missing ignores.
    const Json& data = object_at(payload, "data", true);
    const Json& attributes = object_at(data, "attributes", false);

    QString title;
    const Json& titles = member(attributes, "titles");
    if (titles.is_array()) {
        for (const Json& entry : titles) {
            // Takes the first title that is not blank, so an empty leading entry does not hide a
            // usable one. Entries that are not objects are passed over.
            if (entry.is_object() && !text::strip(text_at(entry, "title")).isEmpty()) {
                title = text_at(entry, "title");
                break;
            }
        }
    }

    Json authors = Json::array();
    const Json& creators = member(attributes, "creators");
    if (creators.is_array()) {
        for (const Json& creator : creators) {
            if (!creator.is_object()) {
                continue;
            }
            const QString family = text::strip(text_at(creator, "familyName"));
            const QString given = text::strip(text_at(creator, "givenName"));
            // Separate name parts are preferred, even when only one of them is filled. The display
            // name is split into words only when both are blank.
            if (!family.isEmpty() || !given.isEmpty()) {
                authors.push_back(person(family, given));
            } else if (auto found = person_from_display_name(text_at(creator, "name"))) {
                authors.push_back(std::move(*found));
            }
        }
    }

    QString pages = _normalize_pages_value(text_at(attributes, "page"));
    // The single `page` value wins; the first and last page are joined only when it yields no
    // digits.
    if (pages.isEmpty()) {
        pages = joined_pages(text_at(attributes, "firstPage"), text_at(attributes, "lastPage"));
    }
    // Lower-casing turns \"BookChapter\" into \"bookchapter\", which the table below maps to
    // \"chapter\".
    const QString resource_type =
        text::lower(text::strip(text_at(object_at(attributes, "types", false), "resourceTypeGeneral")));

    Json record = Json::object();
    record["title"] = json::to_utf8(title);
    record["authors"] = std::move(authors);
    record["year"] = optional_year(member(attributes, "publicationYear"));
    record["journal"] = json::to_utf8(text_at(attributes, "containerTitle"));
    record["volume"] = json::to_utf8(text_at(attributes, "volume"));
    record["issue"] = json::to_utf8(text_at(attributes, "issue"));
    record["pages"] = json::to_utf8(pages);
    record["source_type"] = json::to_utf8(source_type_from(resource_type, {
                                                               {"journalarticle", "journal"},
                                                               {"article", "journal"},
                                                               {"book", "book"},
                                                               {"bookchapter", "chapter"},
                                                               {"dissertation", "thesis"},
                                                               {"thesis", "thesis"},
                                                               {"conferencepaper", "conference"},
                                                               {"proceedingsarticle", "conference"},
                                                               {"report", "report"},
                                                           }));
    record["language"] = optional_language(text_at(attributes, "language"));
    record["publisher"] = json::to_utf8(text_at(attributes, "publisher"));
    record["doi"] = json::to_utf8(doi);
    return record;
}

// ---- Merging --------------------------------------------------------------------------------

// Empty as the merge sees it: missing, null, an empty list, 0, or blank text.
bool is_empty_value(const Json& value)
{
    if (value.is_null()) {
        return true;
    }
    if (value.is_array() || value.is_object()) {
        return value.empty();
    }
    // A numeric year of 0 is empty, but the text \"0\" is not: as a volume or issue it counts as
    // present and is kept.
    if (value.is_number()) {
        return value.get<double>() == 0.0;
    }
    if (value.is_boolean()) {
        return !value.get<bool>();
    }
    return text::strip(text_of(value)).isEmpty();
}

// Unlike text_of, this does not throw: a list, an object, a boolean or null reads as empty text.
// That keeps lookup()'s final steps from failing on a field of unexpected type.
QString record_text(const Json& record, const char* key)
{
    const Json& value = member(record, key);
    return value.is_string() || value.is_number() ? text_of(value) : QString();
}

// Title, authors and year are required for all types, but journal, volume, issue and pages for
// journal articles only. A book with the first three is complete as it stands, while a journal
// article that has no issue number leads on to the next registry.
bool needs_fallback(const Json& record)
{
    if (is_empty_value(member(record, "title")) || is_empty_value(member(record, "authors"))) {
        return true;
    }
    if (is_empty_value(member(record, "year"))) {
        return true;
    }
    // The DOI-only record never gets this far, since its missing title already asks for a
    // fall-back.
    QString type = text::strip(record_text(record, "source_type"));
    if (type.isEmpty()) {
        type = QStringLiteral("journal");
    }
    if (type != QLatin1String("journal")) {
        return false;
    }
    for (const char* key : {"journal", "volume", "issue", "pages"}) {
        if (is_empty_value(member(record, key))) {
            return true;
        }
    }
    return false;
}

// Fills gaps and never overwrites, so the order of the calls is the order of preference: Crossref,
// OpenAlex, DataCite. Fields are filled one by one, so a record may combine Crossref's volume with
// OpenAlex's pages.
void fill_missing(Json& record, const Json& fallback)
{
    static const char* const keys[] = {"title", "authors", "year",        "journal",  "volume", "issue",
                                       "pages", "publisher", "source_type", "language", "doi"};
    for (const char* key : keys) {
        const Json& offered = member(fallback, key);
        if (is_empty_value(member(record, key)) && !is_empty_value(offered)) {
            record[key] = offered;
        }
    }
}

// ---- One lookup -----------------------------------------------------------------------------

net::HttpsClient client_for(const MetadataLookupEndpoints& endpoints)
{
    return net::HttpsClient({endpoints.ca_bundle_path});
}

Json crossref_record(const MetadataLookupEndpoints& endpoints, const QString& doi, const LookupCancelled& cancelled,
                     bool& answered)
{
    const QString url = trimmed_base(endpoints.crossref_api_url) + QStringLiteral("/works/") + _doi_path_segment(doi);
    try {
        const net::HttpsResponse response =
            _throttled_get(client_for(endpoints), registry_request(url, CROSSREF_TIMEOUT), cancelled);
        require_success(response);
        Json record = parse_crossref(response.body);
        // Set only once the status check and the parser have both passed, so an error status or a
        // malformed answer does not count as a record found.
        answered = true;
        return record;
    } catch (const net::HttpsError& failure) {
        if (failure.kind() == net::HttpsErrorKind::Timeout) {
            // Only a time-out leaves a warning for the user; the other failures below go to the
            // log alone.
            set_warning(WARNING_TIMED_OUT_KEY, WARNING_TIMED_OUT_TEXT);
            crossref_client_log.warning(QStringLiteral("CrossRef request timed out for DOI %1").arg(doi));
        } else {
            crossref_client_log.exception(LogLevel::Warning, QStringLiteral("CrossRef metadata request failed for DOI %1").arg(doi),
                             failure);
        }
    } catch (const Error& failure) {
        crossref_client_log.exception(LogLevel::Warning, QStringLiteral("CrossRef metadata parsing failed for DOI %1").arg(doi),
                         failure);
    } catch (const std::exception& failure) {
        crossref_client_log.exception(LogLevel::Warning, QStringLiteral("CrossRef metadata parsing failed for DOI %1").arg(doi),
                         failure);
    }
    // Not a failure for the caller: with title, authors and year missing, needs_fallback answers
    // true, so lookup() goes on to OpenAlex.
    Json only_doi = Json::object();
    only_doi["doi"] = json::to_utf8(doi);
    return only_doi;
}

// A fall-back registry's record, or none when it failed. Cancellation passes through.
std::optional<Json> fallback_record(const QString& name, const QString& url, const QString& doi,
                                    const MetadataLookupEndpoints& endpoints, const LookupCancelled& cancelled,
                                    Json (*parse)(const QByteArray&, const QString&))
{
    // The callback is asked before and after the request but cannot interrupt it, so stopping may
    // take as long as FALLBACK_TIMEOUT. These requests bypass _throttled_get, whose spacing is for
    // Crossref only.
    stop_if_cancelled(cancelled);
    try {
        const net::HttpsResponse response = client_for(endpoints).fetch(registry_request(url, FALLBACK_TIMEOUT));
        stop_if_cancelled(cancelled);
        require_success(response);
        return parse(response.body, doi);
    } catch (const std::exception& failure) {
        crossref_client_log.exception(LogLevel::Warning, QStringLiteral("%1 fallback failed for DOI %2").arg(name, doi), failure);
        return std::nullopt;
    }
}

std::optional<Json> lookup(const MetadataLookupEndpoints& endpoints, const QString& doi, const LookupCancelled& cancelled)
{
    stop_if_cancelled(cancelled);
    // Whether any registry gave a record: without one, the DOI is all there is, and saying that
    // its metadata was found but incomplete would contradict the caller's "could not be retrieved".
    bool answered = false;
    Json record = crossref_record(endpoints, doi, cancelled, answered);

    if (needs_fallback(record)) {
        // OpenAlex is asked with the DOI in the form of a resolver link, whereas Crossref and
        // DataCite take the DOI alone.
        const QString resolver_link = QStringLiteral("https://") + QLatin1String(formats::common::DOI_RESOLVER_HOST) +
                                      u'/' + _doi_path_segment(doi);
        const QString openalex_url = trimmed_base(endpoints.openalex_api_url) + QStringLiteral("/works/") + resolver_link;
        if (auto found = fallback_record(QStringLiteral("OpenAlex"), openalex_url, doi, endpoints, cancelled, &parse_openalex)) {
            fill_missing(record, *found);
            answered = true;
        }
        // Tested again after the merge, so DataCite is asked only if OpenAlex has left a required
        // field blank or failed.
        if (needs_fallback(record)) {
            const QString datacite_url =
                trimmed_base(endpoints.datacite_api_url) + QStringLiteral("/dois/") + _doi_path_segment(doi);
            if (auto found =
                    fallback_record(QStringLiteral("DataCite"), datacite_url, doi, endpoints, cancelled, &parse_datacite)) {
                fill_missing(record, *found);
                answered = true;
            }
        }
    }

    // The registry's own DOI is used when it survives normalisation; otherwise the requested one,
    // which fetch_metadata_outcome has already normalised, takes its place.
    QString final_doi = _normalize_doi(record_text(record, "doi"));
    record["doi"] = json::to_utf8(final_doi.isEmpty() ? doi : final_doi);
    // In a DOI-only record these keys may still be missing. Writing them here means that volume,
    // issue and pages are always present as text in the result, if only as empty text.
    record["volume"] = json::to_utf8(text::strip(record_text(record, "volume")));
    record["issue"] = json::to_utf8(text::strip(record_text(record, "issue")));
    record["pages"] = json::to_utf8(_normalize_pages_value(record_text(record, "pages")));
    // Reached with no type only when no registry gave a record, because a parsed one always has a
    // type.
    if (text::strip(record_text(record, "source_type")).isEmpty()) {
        record["source_type"] = "journal";
    }

    const bool incomplete = record_text(record, "volume").isEmpty() || record_text(record, "issue").isEmpty() ||
                            record_text(record, "pages").isEmpty();
    // Replaces a time-out warning set earlier in the same lookup, since only one warning is kept.
    // Other types get no such warning, because missing volume or pages is normal for a book or
    // thesis.
    if (answered && record_text(record, "source_type") == QLatin1String("journal") && incomplete) {
        set_warning(WARNING_INCOMPLETE_KEY, WARNING_INCOMPLETE_TEXT);
    }
    // The DOI is never empty here, so a record always comes back.
    return record;
}

} // namespace

// ---- Normalisation ----------------------------------------------------------------------------

QString _normalize_doi(const QString& value)
{
    // Peels off what surrounds a copied DOI, then checks its form; empty text means that it is not
    // a DOI. For example, \"doi: 10.1000/ABC).\" loses its label, then the full stop, then the
    // unmatched bracket, and ends as \"10.1000/abc\".
    QString doi = text::strip(value);
    if (doi.isEmpty()) {
        return {};
    }

    static const QRegularExpression doi_label(QStringLiteral("^doi\\s*:\\s*"),
                                              QRegularExpression::CaseInsensitiveOption |
                                                  QRegularExpression::UseUnicodePropertiesOption);
    // Must go before the resolver: both patterns are anchored to the start, so a link behind a
    // label would not be found otherwise.
    doi.remove(doi_label);
    static const QRegularExpression resolver(
        QStringLiteral("^https?://(?:dx\\.)?%1/")
            .arg(QRegularExpression::escape(QLatin1String(formats::common::DOI_RESOLVER_HOST))),
        QRegularExpression::CaseInsensitiveOption);
    doi.remove(resolver);

    const auto strip_chars = [](QString& s, QStringView chars, bool leading) {
        while (!s.isEmpty() && chars.contains(leading ? s.front() : s.back())) {
            if (leading) {
                s.remove(0, 1);
            } else {
                s.chop(1);
            }
        }
    };
    doi = text::strip(doi);
    strip_chars(doi, u"<>\"'", true);
    strip_chars(doi, u"<>\"'", false);
    strip_chars(doi, u".,;:", false);
    for (const auto& [open, close] : {std::pair{u'(', u')'}, std::pair{u'[', u']'}, std::pair{u'{', u'}'}}) {
        // Brackets can belong to a DOI, so only a surplus closing one is cut: \"10.1000/a(b)\" has
        // one of each and stays whole, while \"10.1000/ab)\" loses its last character.
        while (doi.endsWith(close) && doi.count(close) > doi.count(open)) {
            doi = text::rstrip(doi.chopped(1));
        }
    }
    // Cutting a bracket may expose more punctuation: \"10.1000/ab.)\" has become \"10.1000/ab.\"
    // by now and loses the full stop here.
    strip_chars(doi, u".,;:", false);

    if (text::length(doi) > MAX_DOI_LENGTH) {
        return {};
    }
    for (const QChar c : doi) {
        if (c.unicode() < 32) {
            return {};
        }
    }

    // "10.", 4 to 9 digits, "/", then a suffix without white space.
    const qsizetype slash = doi.indexOf(u'/');
    if (!doi.startsWith(QLatin1String("10.")) || slash < 0) {
        return {};
    }
    // The digits start at index 3, after \"10.\". In \"10.1000/x\" the slash is at index 7, which
    // gives 7 - 3 = 4 digits, the fewest accepted.
    const qsizetype digits = slash - 3;
    if (digits < 4 || digits > 9) {
        return {};
    }
    for (qsizetype i = 3; i < slash; ++i) {
        if (doi[i] < u'0' || doi[i] > u'9') {
            return {};
        }
    }
    const QString suffix = doi.mid(slash + 1);
    if (suffix.isEmpty()) {
        return {};
    }
    for (const char32_t c : text::to_code_points(suffix)) {
        if (text::is_space(c)) {
            return {};
        }
    }
    // DOIs are case-insensitive, so lower case gives the different spellings of one DOI the same
    // text.
    return text::lower(doi);
}

// Reduces a page text to \"first-last\" or a single number, and to empty text when it holds no
// digit. Its own results pass through unchanged, so lookup() can safely apply it again to values
// the parsers have already normalised.
QString _normalize_pages_value(const QString& value)
{
    const QString stripped = text::strip(value);
    if (stripped.isEmpty()) {
        return {};
    }
    QString compact;
    for (const char32_t c : text::to_code_points(stripped)) {
        if (text::is_space(c)) {
            continue;
        }
        // En and em dashes become hyphens and blanks vanish, so \"pp. 123 – 130\" turns into
        // \"pp.123-130\", in which the pattern below finds \"123-130\".
        if (c == U'\u2013' || c == U'\u2014') {
            compact += u'-';
        } else {
            compact += text::from_code_points(std::u32string_view(&c, 1));
        }
    }
    static const QRegularExpression range(QStringLiteral("([0-9]{1,6})-([0-9]{1,6})"));
    // The first range wins: \"12-15, 20-22\" gives \"12-15\".
    const QRegularExpressionMatch found = range.match(compact);
    if (found.hasMatch()) {
        return found.captured(1) + u'-' + found.captured(2);
    }
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    const QRegularExpressionMatch run = digits.match(compact);
    // Without a range, the first run of digits is taken and cut to six, the same limit that
    // applies to each side of a range.
    if (run.hasMatch()) {
        return run.captured(0).left(6);
    }
    return {};
}

std::optional<QString> _normalize_crossref_language(const QString& value)
{
    QString code = text::lower(text::strip(value));
    if (code.isEmpty()) {
        return std::nullopt;
    }
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[_-]")));
    // The region is cut off before the aliases are consulted, so \"en-US\" becomes \"en\" and is
    // accepted, while \"pt-BR\" becomes \"pt\" and gives none.
    if (cut >= 0) {
        code = code.left(cut);
    }
    static const QHash<QString, QString> aliases = {
        {QStringLiteral("english"), QStringLiteral("en")},  {QStringLiteral("eng"), QStringLiteral("en")},
        {QStringLiteral("turkish"), QStringLiteral("tr")},  {QStringLiteral("tur"), QStringLiteral("tr")},
        {QStringLiteral("türkçe"), QStringLiteral("tr")},   {QStringLiteral("chinese"), QStringLiteral("zh")},
        {QStringLiteral("chi"), QStringLiteral("zh")},      {QStringLiteral("zho"), QStringLiteral("zh")},
        {QStringLiteral("spanish"), QStringLiteral("es")},  {QStringLiteral("spa"), QStringLiteral("es")},
        {QStringLiteral("german"), QStringLiteral("de")},   {QStringLiteral("ger"), QStringLiteral("de")},
        {QStringLiteral("deu"), QStringLiteral("de")},      {QStringLiteral("french"), QStringLiteral("fr")},
        {QStringLiteral("fre"), QStringLiteral("fr")},      {QStringLiteral("fra"), QStringLiteral("fr")},
        {QStringLiteral("russian"), QStringLiteral("ru")},  {QStringLiteral("rus"), QStringLiteral("ru")},
        {QStringLiteral("japanese"), QStringLiteral("ja")}, {QStringLiteral("jpn"), QStringLiteral("ja")},
    };
    // A code without an alias stays as it is, and the accepted list then decides.
    code = aliases.value(code, code);
    static const QStringList accepted = {QStringLiteral("en"), QStringLiteral("tr"), QStringLiteral("zh"),
                                         QStringLiteral("es"), QStringLiteral("de"), QStringLiteral("fr"),
                                         QStringLiteral("ru"), QStringLiteral("ja")};
    if (accepted.contains(code)) {
        return code;
    }
    return std::nullopt;
}

QString _doi_path_segment(const QString& doi)
{
    // Encodes the slash as well, so \"10.1000/abc\" becomes \"10.1000%2Fabc\" and stays a single
    // segment of the path.
    return QString::fromLatin1(QUrl::toPercentEncoding(doi));
}

// Runs the parser alone, without the handling in crossref_record, so a malformed answer raises to
// the caller here. The two functions below do the same for their registries.
MetadataRecord _parse_crossref_answer(const QByteArray& body)
{
    return parse_crossref(body);
}

MetadataRecord _parse_openalex_answer(const QByteArray& body, const QString& doi)
{
    return parse_openalex(body, doi);
}

MetadataRecord _parse_datacite_answer(const QByteArray& body, const QString& doi)
{
    return parse_datacite(body, doi);
}

// ---- Public interface -------------------------------------------------------------------------

MetadataLookupEndpoints MetadataLookupEndpoints::build_defaults()
{
    return {QString::fromUtf8(VELMORAN_BUILD_CROSSREF_API_URL), QString::fromUtf8(VELMORAN_BUILD_OPENALEX_API_URL),
            QString::fromUtf8(VELMORAN_BUILD_DATACITE_API_URL), QString()};
}

MetadataLookup::MetadataLookup(MetadataLookupEndpoints endpoints) : _endpoints(std::move(endpoints)) {}

// None may mean a malformed DOI, a cancelled lookup or an unexpected failure;
// fetch_metadata_outcome tells cancellation apart from the rest.
std::optional<MetadataRecord> MetadataLookup::fetch_metadata(const QString& doi, const LookupCancelled& cancelled) const
{
    return fetch_metadata_outcome(doi, cancelled).record;
}

MetadataLookup::Outcome MetadataLookup::fetch_metadata_outcome(const QString& doi, const LookupCancelled& cancelled) const
{
    // The caller's own callback takes precedence over the thread's. It is held by reference, not
    // copied, so it must stay in place until the lookup ends.
    const LookupCancelled& active = cancelled ? cancelled : t_installed_cancelled;
    // Cleared before the DOI is checked, so a malformed one does not leave the previous lookup's
    // warning behind.
    t_last_warning.reset();
    const QString normalized = _normalize_doi(doi);
    if (normalized.isEmpty()) {
        return {};
    }
    try {
        // A well-formed DOI gives a record even if all registries fail; it then holds little more
        // than the DOI and the default type. metadata_record_has_content tells such a record from
        // a useful one.
        return {lookup(_endpoints, normalized, active), false};
    } catch (const LookupStopped&) {
        return {std::nullopt, true};
    } catch (const std::exception& failure) {
        // Every expected failure is handled inside; this keeps the promise never to raise.
        crossref_client_log.exception(LogLevel::Error, QStringLiteral("Metadata lookup failed for DOI %1").arg(normalized), failure);
        return {};
    }
}

bool MetadataLookup::check_internet() const
{
    t_last_warning.reset();
    try {
        net::HttpsRequest request = registry_request(trimmed_base(_endpoints.crossref_api_url), CONNECTIVITY_TIMEOUT);
        // Goes through the Crossref throttle, so it can wait for another thread's request and the
        // spacing, and it delays the next lookup in turn. Only the thread's installed callback can
        // stop it.
        const net::HttpsResponse response = _throttled_get(client_for(_endpoints), request, t_installed_cancelled);
        // A reachable server that answers with an error status counts as no connection.
        return response.status < 400;
    } catch (const LookupStopped&) {
        return false;
    } catch (const net::HttpsError& failure) {
        if (failure.kind() == net::HttpsErrorKind::Timeout) {
            set_warning(WARNING_TIMED_OUT_KEY, WARNING_TIMED_OUT_TEXT);
            crossref_client_log.warning(QStringLiteral("CrossRef connectivity check timed out."));
        } else {
            crossref_client_log.exception(LogLevel::Warning, QStringLiteral("CrossRef connectivity check failed."), failure);
        }
    } catch (const std::exception& failure) {
        crossref_client_log.exception(LogLevel::Warning, QStringLiteral("CrossRef connectivity check failed."), failure);
    }
    return false;
}

const MetadataLookup& default_metadata_lookup()
{
    // Built on first use; C++ makes this initialisation safe when several threads arrive at once.
    static const MetadataLookup lookup_instance;
    return lookup_instance;
}

std::optional<MetadataRecord> fetch_metadata(const QString& doi, const LookupCancelled& cancelled)
{
    return default_metadata_lookup().fetch_metadata(doi, cancelled);
}

bool check_internet()
{
    return default_metadata_lookup().check_internet();
}

std::optional<QString> get_last_warning()
{
    // Reading does not clear it, so repeated calls give the same text until the next lookup or
    // check on this thread.
    return t_last_warning;
}

formats::DoiLookupAnswer RegistryDoiLookup::fetch_metadata(const QString& doi)
{
    // No callback is passed, so whoever formats citations makes this lookup stoppable by holding a
    // MetadataLookupCancellation on the same thread.
    MetadataLookup::Outcome outcome = _lookup.fetch_metadata_outcome(doi);
    formats::DoiLookupAnswer answer;
    answer.record = std::move(outcome.record);
    answer.cancelled = outcome.cancelled;
    return answer;
}

void install_apa7_doi_lookup()
{
    formats::set_doi_metadata_lookup(std::make_shared<RegistryDoiLookup>());
}

// Swaps the callback in and keeps the one before it, so guards can be nested: when an inner one
// ends, the outer callback applies again. Guards must end in reverse order, on the thread that
// made them.
MetadataLookupCancellation::MetadataLookupCancellation(LookupCancelled cancelled)
    : _previous(std::exchange(t_installed_cancelled, std::move(cancelled)))
{
}

MetadataLookupCancellation::~MetadataLookupCancellation()
{
    t_installed_cancelled = std::move(_previous);
}

MetadataLookupCancellation metadata_lookup_cancellation(LookupCancelled cancelled)
{
    // The guard is built directly in the caller's variable. A caller that ignores the result
    // destroys it at once, and the callback is gone before any lookup runs.
    return MetadataLookupCancellation(std::move(cancelled));
}

} // namespace velmoran

namespace velmoran {

// True when at least one descriptive field holds something. The DOI and source_type are left out
// on purpose of the test's result: lookup() sets both even when no registry answered, so they say
// nothing about success.
bool metadata_record_has_content(const MetadataRecord& record)
{
    if (!record.is_object())
        return false;
    for (const char* key : {"title", "authors", "year", "journal", "publisher"}) {
        const auto it = record.find(key);
        if (it == record.end() || it->is_null())
            continue;
        if (it->is_string() && text::strip(json::to_qstring(it->get<std::string>())).isEmpty())
            continue;
        if ((it->is_array() || it->is_object()) && it->empty())
            continue;
        // Numbers count whatever their value, so a year of 0 is content here, although
        // is_empty_value treats it as blank.
        return true;
    }
    return false;
}

} // namespace velmoran
