/*
 * Translates a title by asking up to three web services in turn and returning the first answer
 * that passes a check. The title is trimmed, both languages are normalized, and a length-limited
 * copy is sent through one helper per provider, all sharing the same request limits and JSON
 * reading. A provider that fails or gives an unusable answer is passed over for the next, with
 * failures logged, so the caller sees either a text or no value. Separate scoring methods pick the
 * best from a list of ready candidates by length, script, punctuation and agreement.
 */
#include "core/title_translation_service.h"

#include "build_config.h"
#include "core/language_support.h"
#include "core/log.h"
#include "net/https_client.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/sequence_matcher.h"
#include "util/text.h"

#include <QSet>

#include <chrono>
#include <cmath>

namespace velmoran {

namespace {

using namespace std::chrono_literals;
using json::Json;

const Logger title_translation_service_log(QStringLiteral("core.title_translation_service"));

// The time-out bounds the connection and each wait for data; the deadline of the same length
// bounds the whole exchange, so one provider cannot hold the worker longer than its time-out.
constexpr std::chrono::milliseconds PROVIDER_TIMEOUT = 4000ms;
// A translated title is a few hundred bytes; the cap only stops a runaway answer.
constexpr qint64 MAX_ANSWER_BYTES = 1024 * 1024;
// Counted in UTF-8 bytes, not characters: 500 bytes hold 500 ASCII letters but only 250 Cyrillic
// ones.
constexpr qsizetype MAX_TEXT_BYTES = 500;
constexpr qsizetype MIN_TRANSLATION_LENGTH = 3;

// Used both in the exception thrown for a 3xx answer and in the log text, so the two read the
// same.
const char* const REDIRECT_REFUSED = "Title translation providers may not redirect user text.";

// An answer that is not JSON: unavailable, like the client's own failures.
class AnswerNotJson : public Error {
public:
    using Error::Error;
};

// A JSON answer of a shape the provider should not give.
class UnexpectedAnswer : public Error {
public:
    using Error::Error;
};

// The order here does not set the order of asking; the loop in suggest_title_translation lists the
// providers itself.
enum class Provider { MyMemory, Google, LibreTranslate };

QString provider_name(Provider provider)
{
    switch (provider) {
    case Provider::MyMemory:
        return QStringLiteral("mymemory");
    case Provider::Google:
        return QStringLiteral("google_translate");
    case Provider::LibreTranslate:
        return QStringLiteral("libretranslate");
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new provider is not handled.
    return {};
}

QStringList citation_languages_with_other()
{
    return SUPPORTED_CITATION_LANGUAGES;
}

// Languages are compared and matched against literal codes only after passing through here, so
// both sides of a comparison have the same form.
QString normalized_language(const QString& value)
{
    return normalize_citation_language(value, QStringLiteral("en"), citation_languages_with_other());
}

QString trimmed_base(const QString& url)
{
    QString base = text::strip(url);
    // Callers append a path that begins with a slash, so all trailing ones are removed; a base
    // ending in "//" would otherwise give a path with three.
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    return base;
}

// What the log may say about a failed request: its kind and status. Never the address, which
// carries the title in its query.
QString describe(const net::HttpsError& failure)
{
    switch (failure.kind()) {
    case net::HttpsErrorKind::TooManyRedirects:
    case net::HttpsErrorKind::InsecureRedirect:
        return QString::fromLatin1(REDIRECT_REFUSED);
    case net::HttpsErrorKind::HttpStatus:
        return QStringLiteral("HTTP status %1").arg(failure.status());
    case net::HttpsErrorKind::Timeout:
        return QStringLiteral("timed out");
    case net::HttpsErrorKind::Tls:
        return QStringLiteral("TLS failure");
    case net::HttpsErrorKind::Connection:
        return QStringLiteral("connection failed");
    case net::HttpsErrorKind::BodyTooLarge:
        return QStringLiteral("answer too large");
    case net::HttpsErrorKind::InsecureUrl:
        return QStringLiteral("not an HTTPS address");
    case net::HttpsErrorKind::InvalidResponse:
    case net::HttpsErrorKind::InvalidContentLength:
        return QStringLiteral("malformed answer");
    case net::HttpsErrorKind::Cancelled:
        return QStringLiteral("cancelled");
    }
    return QStringLiteral("request failed");
}

// Takes the request by value, so the limits set here replace whatever the caller had and apply to
// every provider alike. The body is collected piece by piece and returned once the exchange is
// over; failures leave as exceptions.
QByteArray send_request(const net::HttpsClient& client, net::HttpsRequest request)
{
    request.connect_timeout = PROVIDER_TIMEOUT;
    request.read_timeout = PROVIDER_TIMEOUT;
    request.deadline = PROVIDER_TIMEOUT;
    // User text goes to the address chosen here and nowhere else.
    request.max_redirects = 0;
    request.max_body_bytes = MAX_ANSWER_BYTES;
    request.fail_on_error_status = true;
    QByteArray body;
    client.send(
        request,
        [&request](const net::HttpsResponseHead& head) {
            // A 3xx without a Location is no redirect to the client, but still no translation.
            if (head.status >= 300 && head.status < 400) {
                // Shares its kind with a refused redirect, so describe gives the same log text for
                // both.
                throw net::HttpsError(net::HttpsErrorKind::TooManyRedirects, QString::fromLatin1(REDIRECT_REFUSED),
                                      request.url, head.status);
            }
        },
        [&body](QByteArrayView piece) { body.append(piece); });
    return body;
}

// Gives unreadable JSON its own exception type, which lets suggest_title_translation log it as an
// unavailable provider rather than a failed one. The new message is fixed and repeats nothing from
// the answer.
Json parse_answer(const QByteArray& body)
{
    try {
        return json::parse(body);
    } catch (const Error&) {
        throw AnswerNotJson(QStringLiteral("The answer is not JSON."));
    }
}

// A JSON scalar as text (null as empty text); other values are an unexpected answer.
QString scalar_text(const Json& value)
{
    // Empty text is no error here; it is turned down later by _sanitize.
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return json::to_qstring(value.get<std::string>());
    }
    // A bare number or boolean keeps its JSON spelling, so 42 becomes "42" and true becomes
    // "true".
    if (value.is_number() || value.is_boolean()) {
        return json::to_qstring(json::dump(value));
    }
    // Only the JSON type is named, because the message ends up in the log and the value might hold
    // user text.
    throw UnexpectedAnswer(QStringLiteral("Expected text, got %1.").arg(QString::fromUtf8(value.type_name())));
}

// An answer that is not an object throws and is logged, while an object without a usable
// translation gives no value, so the next provider is asked without a log line.
std::optional<QString> ask_mymemory(const net::HttpsClient& client, const TitleTranslationEndpoints& endpoints,
                                    const QString& text, const QString& source, const QString& target)
{
    net::HttpsRequest request;
    // The language pair travels as one parameter joined by a bar, for example "en|de", and is
    // URL-encoded together with the title.
    request.url = trimmed_base(endpoints.mymemory_api_url) + QStringLiteral("/get?") +
                  QString::fromLatin1(net::form_urlencode({{QStringLiteral("q"), text},
                                                           {QStringLiteral("langpair"), source + u'|' + target}}));
    const Json answer = parse_answer(send_request(client, request));
    if (!answer.is_object()) {
        throw UnexpectedAnswer(QStringLiteral("The answer is not an object."));
    }
    const auto data = answer.find("responseData");
    if (data == answer.end() || !data->is_object()) {
        return std::nullopt;
    }
    const auto translated = data->find("translatedText");
    if (translated == data->end()) {
        return std::nullopt;
    }
    return text::strip(scalar_text(*translated));
}

// Reads a nested array: the first element of the answer is a list of segments, and the first
// element of each segment is a piece of translated text. The pieces are joined in order, since a
// title may come back split.
std::optional<QString> ask_google(const net::HttpsClient& client, const TitleTranslationEndpoints& endpoints,
                                  const QString& text, const QString& source, const QString& target)
{
    net::HttpsRequest request;
    request.url = trimmed_base(endpoints.google_translate_url) + QStringLiteral("/translate_a/single?") +
                  QString::fromLatin1(net::form_urlencode({{QStringLiteral("client"), QStringLiteral("gtx")},
                                                           {QStringLiteral("sl"), source},
                                                           {QStringLiteral("tl"), target},
                                                           {QStringLiteral("dt"), QStringLiteral("t")},
                                                           {QStringLiteral("q"), text}}));
    const Json answer = parse_answer(send_request(client, request));
    if (!answer.is_array() || answer.empty() || !answer.front().is_array()) {
        return std::nullopt;
    }
    QString joined;
    for (const Json& segment : answer.front()) {
        if (segment.is_array() && !segment.empty()) {
            const Json& piece = segment.front();
            // A nested array or object is added as its JSON text, because scalar_text would throw
            // on it and lose the whole answer.
            joined += piece.is_array() || piece.is_object() ? json::to_qstring(json::dump(piece)) : scalar_text(piece);
        }
    }
    // With no usable segment this is an empty text rather than no value; _sanitize refuses it.
    return text::strip(joined);
}

// Sends the title in a form-encoded POST body instead of the address. Unlike ask_mymemory, a
// missing translation field is an exception here and so leaves a warning in the log.
std::optional<QString> ask_libretranslate(const net::HttpsClient& client, const TitleTranslationEndpoints& endpoints,
                                          const QString& text, const QString& source, const QString& target)
{
    net::HttpsRequest request;
    request.url = trimmed_base(endpoints.libretranslate_url) + QStringLiteral("/translate");
    request.method = net::HttpMethod::Post;
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.body = net::form_urlencode({{QStringLiteral("q"), text},
                                        {QStringLiteral("source"), source},
                                        {QStringLiteral("target"), target},
                                        {QStringLiteral("format"), QStringLiteral("text")}});
    const Json answer = parse_answer(send_request(client, request));
    if (!answer.is_object()) {
        throw UnexpectedAnswer(QStringLiteral("The answer is not an object."));
    }
    const auto translated = answer.find("translatedText");
    if (translated == answer.end()) {
        throw UnexpectedAnswer(QStringLiteral("The answer has no \"translatedText\"."));
    }
    return text::strip(scalar_text(*translated));
}

// Picks the helper for a provider. Exceptions pass straight through, because the caller's handlers
// decide how each kind is logged.
std::optional<QString> ask(Provider provider, const net::HttpsClient& client, const TitleTranslationEndpoints& endpoints,
                           const QString& text, const QString& source, const QString& target)
{
    switch (provider) {
    case Provider::MyMemory:
        return ask_mymemory(client, endpoints, text, source, target);
    case Provider::Google:
        return ask_google(client, endpoints, text, source, target);
    case Provider::LibreTranslate:
        return ask_libretranslate(client, endpoints, text, source, target);
    }
    return std::nullopt;
}

// Candidates that differ only in case or in runs of whitespace share a key, so "Der  Titel" and
// "der titel" count as one.
QString dedup_key(const QString& candidate)
{
    return text::casefold(text::collapse_whitespace(candidate));
}

double similarity(const QString& a, const QString& b)
{
    return SequenceMatcher(text::casefold(a), text::casefold(b), AutoJunk::On).ratio();
}

} // namespace

TitleTranslationEndpoints TitleTranslationEndpoints::build_defaults()
{
    // Values are matched to fields by position, so the three addresses must stay in the order
    // MyMemory, Google, LibreTranslate, with the CA bundle path last.
    return {QString::fromUtf8(VELMORAN_BUILD_MYMEMORY_API_URL), QString::fromUtf8(VELMORAN_BUILD_GOOGLE_TRANSLATE_URL),
            QString::fromUtf8(VELMORAN_BUILD_LIBRETRANSLATE_URL), QString()};
}

// Gives no value for a blank title, after a cancel, or when no provider delivers an acceptable
// text. The calls run one after another on the calling thread, so it can block for up to three
// provider deadlines.
std::optional<QString> TitleTranslationService::suggest_title_translation(const QString& title,
                                                                          const QString& source_language,
                                                                          const QString& target_language,
                                                                          const std::function<bool()>& cancelled,
                                                                          const TitleTranslationEndpoints& endpoints)
{
    const QString trimmed = text::strip(title);
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const QString source = normalized_language(source_language);
    const QString target = normalized_language(target_language);
    // Returns the title itself without any request. This comes before the provider codes are
    // looked up, so it also holds for a language that has none.
    if (source == target) {
        return trimmed;
    }
    const QString sent = _bounded_text(trimmed);
    const auto source_code = _provider_language_code(source);
    const auto target_code = _provider_language_code(target);
    const net::HttpsClient client({endpoints.ca_bundle_path});

    for (const Provider provider : {Provider::MyMemory, Provider::Google, Provider::LibreTranslate}) {
        // The try block sits inside the loop so that a failure ends only the current provider's
        // turn.
        try {
            // Checked before each provider, not during a request, so a cancel can take effect as
            // late as the end of the running exchange. An empty callable means the call cannot be
            // cancelled.
            if (cancelled && cancelled()) {
                return std::nullopt;
            }
            // Without a code for both languages no provider is asked; the loop runs out and the
            // result is no value.
            if (!source_code || !target_code) {
                continue;
            }
            const auto translated = ask(provider, client, endpoints, sent, *source_code, *target_code);
            if (translated) {
                // The first accepted text ends the search, so later providers never receive the
                // title.
                if (auto accepted = _sanitize(*translated, trimmed)) {
                    return accepted;
                }
            }
        } catch (const net::HttpsError& failure) {
            title_translation_service_log.info(QStringLiteral("Title translation provider unavailable (%1): %2")
                            .arg(provider_name(provider), describe(failure)));
        } catch (const AnswerNotJson& failure) {
            // Must stay ahead of the Error handler, which would also match this derived type and
            // log it as a warning.
            title_translation_service_log.info(QStringLiteral("Title translation provider unavailable (%1): %2")
                            .arg(provider_name(provider), failure.message()));
        } catch (const Error& failure) {
            // UnexpectedAnswer arrives here: the provider was reached but broke the expected
            // shape, hence a warning instead of an info line.
            title_translation_service_log.warning(QStringLiteral("Title translation provider failed (%1): %2")
                               .arg(provider_name(provider), failure.message()));
        } catch (const std::exception& failure) {
            title_translation_service_log.warning(QStringLiteral("Title translation provider failed (%1): %2")
                               .arg(provider_name(provider), logging::describe_exception(failure)));
        } catch (...) {
            // The caller's cancel callable is outside code too; nothing may escape to the worker.
            title_translation_service_log.warning(QStringLiteral("Title translation provider failed (%1): unknown failure")
                               .arg(provider_name(provider)));
        }
    }
    return std::nullopt;
}

// Shortens by bytes without leaving half a character at the end. A title within the limit is
// returned trimmed but otherwise whole.
QString TitleTranslationService::_bounded_text(const QString& title)
{
    const QString trimmed = text::strip(title);
    const QByteArray utf8 = trimmed.toUtf8();
    if (utf8.size() <= MAX_TEXT_BYTES) {
        return trimmed;
    }
    qsizetype end = MAX_TEXT_BYTES;
    // Back up over continuation bytes to the start of the character cut in two, if any.
    qsizetype lead = end;
    // Reading at the limit itself is in range because the text is longer than that. If a two-byte
    // letter fills bytes 499 and 500, byte 500 is a continuation byte, lead moves to 499 and 499
    // bytes are kept. If byte 500 starts a character, nothing moves and all 500 are kept.
    while (lead > 0 && (static_cast<unsigned char>(utf8[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    end = lead;
    // The cut may fall just after a blank, so the end is stripped again.
    return text::rstrip(QString::fromUtf8(utf8.left(end)));
}

// Maps an application language to the code sent to providers. "other" has no code and gives no
// value, and "zh" is sent as "zh-CN"; the rest go out unchanged.
std::optional<QString> TitleTranslationService::_provider_language_code(const QString& language)
{
    const QString code = normalized_language(language);
    if (code == QLatin1String("other")) {
        return std::nullopt;
    }
    if (code == QLatin1String("zh")) {
        return QStringLiteral("zh-CN");
    }
    return code;
}

std::optional<QString> TitleTranslationService::_sanitize(const QString& translated, const QString& title)
{
    const QString candidate = text::strip(translated);
    if (candidate.isEmpty()) {
        return std::nullopt;
    }
    // A provider that hands the title back, even in different case, has translated nothing, so the
    // next one gets its turn.
    if (text::casefold(candidate) == text::casefold(text::strip(title))) {
        return std::nullopt;
    }
    // Applies after stripping: an answer of two characters is refused, one of three is kept.
    if (text::length(candidate) < MIN_TRANSLATION_LENGTH) {
        return std::nullopt;
    }
    return candidate;
}

// Removes duplicates, then scores each remaining candidate against the others. An empty list gives
// no value, and a single distinct candidate is returned unscored, however poor it is.
std::optional<QString> TitleTranslationService::_best_candidate(const QString& title, const QStringList& candidates,
                                                                 const QString& target_language)
{
    QStringList distinct;
    QSet<QString> seen;
    for (const QString& candidate : candidates) {
        const QString key = dedup_key(candidate);
        // The first spelling of a duplicate is the one kept, and input order is preserved.
        if (!seen.contains(key)) {
            seen.insert(key);
            distinct << candidate;
        }
    }
    if (distinct.isEmpty()) {
        return std::nullopt;
    }
    if (distinct.size() == 1) {
        return distinct.front();
    }
    qsizetype best = 0;
    double best_score = 0.0;
    for (qsizetype i = 0; i < distinct.size(); ++i) {
        // The candidate itself must be left out, or its agreement would be measured against an
        // identical text.
        QStringList others = distinct;
        others.removeAt(i);
        const double score = _candidate_score(title, distinct[i], target_language, others);
        // Scores can be negative, so the first one is taken unconditionally instead of being
        // compared with the initial 0.0. The strict comparison lets the earlier candidate win a
        // tie.
        if (i == 0 || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return distinct[best];
}

// Adds up independent rewards and penalties; the total has meaning only when compared with other
// candidates for the same title and language.
double TitleTranslationService::_candidate_score(const QString& title, const QString& candidate,
                                                 const QString& target_language, const QStringList& others)
{
    const QString target = normalized_language(target_language);
    double score = 0.0;

    // Both lengths count as at least 1, which keeps the division defined for an empty title.
    const double ratio = static_cast<double>(std::max<qsizetype>(text::length(candidate), 1)) /
                         static_cast<double>(std::max<qsizetype>(text::length(title), 1));
    if (ratio >= 0.45 && ratio <= 2.2) {
        score += 2.0;
    } else {
        // The penalty grows with the distance from equal length and stops at 3. For a title of 10,
        // a candidate of 2 has ratio 0.2 and loses 0.8; one of 50 has ratio 5 and loses 3 rather
        // than 4.
        score -= std::min(std::abs(ratio - 1.0), 3.0);
    }

    if (_script_matches(candidate, target)) {
        // Only these three targets lose points for a wrong script; for other languages a mismatch
        // merely misses the bonus.
        score += 2.0;
    } else if (target == QLatin1String("ja") || target == QLatin1String("ru") || target == QLatin1String("zh")) {
        score -= 2.0;
    }

    // All or nothing: one mark lost from the title forfeits the bonus. Marks added by the
    // candidate do not matter, and a title without any of the four always earns it.
    bool punctuation_kept = true;
    for (const QChar mark : {u':', u';', u'!', u'?'}) {
        if (title.contains(mark) && !candidate.contains(mark)) {
            punctuation_kept = false;
        }
    }
    if (punctuation_kept) {
        score += 0.8;
    }

    // A candidate at 0.92 or above is nearly a copy of the title and likely untranslated. The
    // swing between the two outcomes is 3.2 points.
    score += similarity(title, candidate) < 0.92 ? 1.2 : -2.0;

    // The negative start marks that there are no others to compare with. Otherwise the closest
    // match counts, so a candidate backed by one similar answer is not pulled down by the rest.
    double agreement = -1.0;
    for (const QString& other : others) {
        agreement = std::max(agreement, similarity(candidate, other));
    }
    if (agreement >= 0.0) {
        score += agreement;
    }
    return score;
}

// One matching character anywhere is enough, so a Russian title containing Latin names still
// passes. Text without letters, such as digits alone, matches no language.
bool TitleTranslationService::_script_matches(const QString& text, const QString& target_language)
{
    const QString target = normalized_language(target_language);
    const auto any_in = [&text](std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
        for (const char32_t c : text::to_code_points(text)) {
            for (const auto& [low, high] : ranges) {
                if (c >= low && c <= high) {
                    return true;
                }
            }
        }
        return false;
    };
    if (target == QLatin1String("ru")) {
        return any_in({{0x0400, 0x04FF}});
    }
    if (target == QLatin1String("zh")) {
        return any_in({{0x4E00, 0x9FFF}});
    }
    if (target == QLatin1String("ja")) {
        // Kana or Han characters both count, so a Japanese title written entirely in Han
        // characters passes.
        return any_in({{0x3040, 0x30FF}, {0x4E00, 0x9FFF}});
    }
    // Every remaining language is tested for Latin letters, including accented ones up to U+017E.
    if (any_in({{U'A', U'Z'}, {U'a', U'z'}, {0x00C0, 0x017E}})) {
        return true;
    }
    // A letter that folds into the Latin alphabet, e.g. a ligature or a long s.
    for (const char32_t c : text::to_code_points(text)) {
        if (!QChar::isLetter(c)) {
            continue;
        }
        const QString folded = text::casefold(text::from_code_points(std::u32string_view(&c, 1)));
        // This compares whole strings, so a fold to several letters works too: the ligature U+FB01
        // folds to "fi", which sorts between "a" and "z". The long s, U+017F, lies just past the
        // range tested above and folds to "s".
        if (folded >= QLatin1String("a") && folded <= QLatin1String("z")) {
            return true;
        }
    }
    return false;
}

} // namespace velmoran
