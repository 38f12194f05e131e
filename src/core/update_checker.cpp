/*
 * Fetches a JSON manifest over HTTPS and compares the version it names with the app's own. The
 * constructor normalises the options once; check_for_updates() then vets the address, sends the
 * request, parses the body and compares, returning at the first problem with a status and a
 * reason. While the response arrives, check_content_length() can end the transfer by throwing
 * ManifestRejected, which the same method catches. The address offered to the user comes from a
 * build constant chosen by channel, not from the manifest.
 */
#include "core/update_checker.h"

#include "app_info.h"
#include "core/log.h"
#include "util/json_text.h"
#include "util/release_version.h"
#include "util/text.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

namespace velmoran {

namespace {

const Logger update_checker_log(QStringLiteral("core.update_checker"));

// Besides the connect and read time-outs, the whole check (redirects included) ends after this
// many time-outs, so a server that trickles bytes cannot hold the thread.
constexpr double DEADLINE_IN_TIMEOUTS = 5.0;

// A manifest problem found while the response is still arriving.
struct ManifestRejected {
    // Copied unchanged into the result's `error`.
    QString reason;
};

// Rejects an oversized manifest by its declared length, before the body is collected. A missing or
// blank header passes, as the request's own body limit still applies.
void check_content_length(const net::HttpsResponseHead& head)
{
    const auto declared = head.headers.value("Content-Length");
    if (!declared) {
        return;
    }
    const QString text = text::strip(QString::fromLatin1(*declared));
    if (text.isEmpty()) {
        return;
    }
    const auto length = text::parse_int(text);
    if (!length) {
        // A 20-digit number such as 99999999999999999999 ends as manifest_too_large, while "12kb"
        // ends as invalid_content_length.
        const bool only_digits = std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
        // Digits beyond the range of a 64-bit number are a length, just an enormous one.
        throw ManifestRejected{only_digits ? QStringLiteral("manifest_too_large") : QStringLiteral("invalid_content_length")};
    }
    // A length of exactly 524288 is accepted; 524289 is not.
    if (*length > MAX_MANIFEST_BYTES) {
        throw ManifestRejected{QStringLiteral("manifest_too_large")};
    }
}

// A missing or null entry gives an empty text, which the caller reports as missing_latest_version.
// A value of another type is turned into its JSON text, leaving the version parser to judge it.
QString latest_version_text(const json::Json& payload)
{
    const auto found = payload.find("latest_version");
    if (found == payload.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return json::to_qstring(found->get<std::string>());
    }
    return json::to_qstring(json::dump(*found));
}

} // namespace

UpdateChecker::UpdateChecker(UpdateCheckerOptions options, net::HttpsClient client)
    : _client(std::move(client))
{
    _app_version = text::strip(options.app_version);
    // A blank version would fail to parse and turn each check into invalid_semver; "0.0.0" keeps
    // the comparison possible.
    if (_app_version.isEmpty()) {
        _app_version = QStringLiteral("0.0.0");
    }
    _distribution_channel = app_info::normalize_distribution_channel(options.distribution_channel);
    _manifest_url = text::strip(options.manifest_url);
    if (_manifest_url.isEmpty()) {
        _manifest_url = QString::fromUtf8(app_info::DEFAULT_UPDATE_MANIFEST_URL);
    }
    // NaN needs its own test: std::max(0.5, NaN) yields 0.5, not the default of 2.0. Other values
    // are only raised, so 0.1 and -1 both become 0.5.
    _timeout_seconds = std::isnan(options.timeout_seconds) ? 2.0 : std::max(0.5, options.timeout_seconds);
    _cancelled = options.cancelled;
}

// Version and channel are filled in first, so error results carry them too. `latest_version` and
// `target_url` are set only after both versions have parsed.
UpdateCheckResult UpdateChecker::check_for_updates(const std::optional<QString>& skip_version) const
{
    UpdateCheckResult result;
    result.current_version = _app_version;
    result.distribution_channel = _distribution_channel;

    // Completes the `result` captured by reference and returns a copy, so an early exit needs just
    // one statement.
    const auto manifest_error = [&](const QString& reason) {
        update_checker_log.warning(QStringLiteral("Update manifest validation failed: %1").arg(reason));
        result.status = QString::fromLatin1(STATUS_MANIFEST_ERROR);
        result.error = reason;
        return result;
    };

    // Tested before the request is built, so an unacceptable address is never contacted. The
    // client's InsecureUrl error below maps to the same reason.
    if (!net::is_safe_https_url(_manifest_url)) {
        return manifest_error(QStringLiteral("insecure_manifest_url"));
    }

    const auto timeout = std::chrono::milliseconds(static_cast<qint64>(std::llround(_timeout_seconds * 1000.0)));
    net::HttpsRequest request;
    request.url = _manifest_url;
    request.headers.add("Accept", "application/json");
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    // With the default of 2.0 seconds, connecting and reading get 2000 ms each and the whole check
    // 10000 ms.
    request.deadline = std::chrono::milliseconds(static_cast<qint64>(std::llround(_timeout_seconds * 1000.0 * DEADLINE_IN_TIMEOUTS)));
    request.max_redirects = MAX_REDIRECTS;
    request.max_body_bytes = MAX_MANIFEST_BYTES;
    request.fail_on_error_status = true;
    request.cancelled = _cancelled;

    // Pieces are gathered here as they arrive. If send() throws, each handler returns, so a
    // partial body never reaches the parser.
    QByteArray body;
    try {
        _client.send(request, &check_content_length, [&](QByteArrayView piece) { body.append(piece); });
    } catch (const ManifestRejected& rejected) {
        return manifest_error(rejected.reason);
    } catch (const net::HttpsError& failure) {
        // Kinds that point to the manifest or its address become manifest errors with a fixed
        // reason. The rest, cancellation included, are network errors carrying the client's own
        // message.
        switch (failure.kind()) {
        case net::HttpsErrorKind::TooManyRedirects:
            return manifest_error(QStringLiteral("too_many_redirects"));
        case net::HttpsErrorKind::InsecureUrl:
            return manifest_error(QStringLiteral("insecure_manifest_url"));
        case net::HttpsErrorKind::InsecureRedirect:
            return manifest_error(QStringLiteral("insecure_manifest_redirect"));
        case net::HttpsErrorKind::InvalidContentLength:
            return manifest_error(QStringLiteral("invalid_content_length"));
        case net::HttpsErrorKind::BodyTooLarge:
            return manifest_error(QStringLiteral("manifest_too_large"));
        default:
            update_checker_log.warning(QStringLiteral("Update manifest request failed: %1").arg(failure.message()));
            result.status = QString::fromLatin1(STATUS_NETWORK_ERROR);
            result.error = failure.message();
            return result;
        }
    }

    // A UTF-8 byte order mark is not part of the JSON grammar, so its three bytes are removed
    // before parsing.
    if (body.startsWith("\xEF\xBB\xBF")) {
        body.remove(0, 3);
    }
    json::Json payload;
    try {
        payload = json::parse(body);
    } catch (const Error& failure) {
        return manifest_error(QStringLiteral("invalid_json: %1").arg(failure.message()));
    }
    // Valid JSON may also be an array or a bare value, which has no named entries to look up.
    if (!payload.is_object()) {
        return manifest_error(QStringLiteral("invalid_payload_type"));
    }
    const QString latest_text = text::strip(latest_version_text(payload));
    if (latest_text.isEmpty()) {
        return manifest_error(QStringLiteral("missing_latest_version"));
    }
    const auto current = ReleaseVersion::parse(_app_version);
    const auto latest = ReleaseVersion::parse(latest_text);
    // The app's own version must parse as well; an unreadable one gives the same reason as a bad
    // manifest. The comparison below dereferences both.
    if (!current || !latest) {
        return manifest_error(QStringLiteral("invalid_semver"));
    }

    result.latest_version = latest_text;
    result.target_url = QString::fromUtf8(_distribution_channel == QLatin1String("store")
                                              ? app_info::MICROSOFT_STORE_PRODUCT_URL
                                              : app_info::EXE_UPDATE_PRODUCT_URL);
    // A running version ahead of the manifest, say 1.3.0 against 1.2.0, also counts as up to date.
    if (*latest <= *current) {
        result.status = QString::fromLatin1(STATUS_UP_TO_DATE);
        return result;
    }
    result.status = QString::fromLatin1(STATUS_UPDATE_AVAILABLE);
    // Skipping leaves the status at update_available and only sets this flag. A skipped 1.2.0 does
    // not flag a later 1.3.0, since the match is by equality.
    result.is_skipped = _version_matches(skip_version, latest_text);
    return result;
}

// Returns the trimmed original text rather than a form rebuilt by QUrl. HTTPS is tried first for
// every channel.
std::optional<QString> UpdateChecker::_extract_optional_url(const std::optional<QString>& value, const QString& channel)
{
    if (!value) {
        return std::nullopt;
    }
    const QString address = text::strip(*value);
    if (address.isEmpty()) {
        return std::nullopt;
    }
    if (net::is_safe_https_url(address)) {
        return address;
    }
    if (app_info::normalize_distribution_channel(channel) == QLatin1String("store")) {
        // Strict mode reports a malformed address as invalid instead of repairing it. The raw
        // search for '@' also catches an empty user name, which userName() cannot tell from none.
        const QUrl url(address, QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("ms-windows-store") && url.userName().isEmpty() &&
            url.password().isEmpty() && !address.contains(QLatin1Char('@'))) {
            return address;
        }
    }
    return std::nullopt;
}

// Compares as versions when both sides parse and as exact trimmed text otherwise. A missing or
// blank side matches nothing, not even another blank, so an unset skip version never marks a
// release as skipped.
bool UpdateChecker::_version_matches(const std::optional<QString>& candidate, const std::optional<QString>& target)
{
    if (!candidate || !target) {
        return false;
    }
    const QString left = text::strip(*candidate);
    const QString right = text::strip(*target);
    if (left.isEmpty() || right.isEmpty()) {
        return false;
    }
    const auto left_version = ReleaseVersion::parse(left);
    const auto right_version = ReleaseVersion::parse(right);
    if (left_version && right_version) {
        return *left_version == *right_version;
    }
    return left == right;
}

} // namespace velmoran
